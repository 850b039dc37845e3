#include "tls_context.h"

#include "tls_setup.h"

namespace collector {

bool loadTlsContext(TlsContexts& contexts, std::string& error) {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    if (!setupServerTLS(*context->native_handle(), contexts.certFile, contexts.keyFile,
                        contexts.ciphers, error))
        return false;
    std::lock_guard<std::mutex> lock(contexts.mutex);
    contexts.current = std::move(context);
    return true;
}

std::shared_ptr<boost::asio::ssl::context> currentTlsContext(TlsContexts& contexts) {
    std::lock_guard<std::mutex> lock(contexts.mutex);
    return contexts.current;
}

}  // namespace collector
