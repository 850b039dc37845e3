// The parts of Boost.Asio the collector's server files include, parsed once for the library
// (cmake/Precompiled.cmake).
#pragma GCC system_header  // library headers only: their warnings are not the project's
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>
