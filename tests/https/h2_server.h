// nghttpd (from nghttp2) serving a folder over HTTP/2 with TLS on loopback: it offers only h2
// in ALPN, so a request that succeeds against it went over HTTP/2.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"
#include "test_ca.h"

namespace netcheck::testing {

class H2Server {
  public:
    // files: path under the document root (e.g. "api/ip") and contents.
    H2Server(const Certificate& serverCert,
             const std::vector<std::pair<std::string, std::string>>& files);
    ~H2Server();
    H2Server(const H2Server&) = delete;
    H2Server& operator=(const H2Server&) = delete;

    static bool available();
    bool running() const { return port_ > 0; }
    std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

  private:
    test::TempDir dir_{"netcheck-h2"};
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace netcheck::testing
