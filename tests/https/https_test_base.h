// What every HTTPS test starts from: a CA of its own trusted through SSL_CERT_FILE, a server
// certificate for the loopback names, and no proxy variables in the environment.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>

#include "env_guard.h"
#include "report.h"
#include "test_ca.h"

namespace netcheck::testing {

class HttpsTest : public ::testing::Test {
  protected:
    HttpsTest()
        : ca_(makeCA("netcheck test CA")),
          serverCert_(
              issueServerCertificate(ca_, {"DNS:localhost", "DNS:service.test", "IP:127.0.0.1",
                                           "IP:127.1.2.3", "IP:::1", "IP:::ffff:127.0.0.1"})),
          caFile_(toPEM(ca_.cert.get())) {
        std::signal(SIGPIPE, SIG_IGN);  // the servers write to clients that may have gone
        clearProxyEnvironment(env_);
        env_.set("SSL_CERT_FILE", caFile_.path());
    }

    static ClientData sampleReport() {
        ClientData r;
        r.School = "测试学校 <A&B>";
        r.LocalIP = "10.1.2.3";
        r.ConfiguredDNS = "10.0.0.53, 10.0.0.54";
        r.InterfacesInfo = "en0: 10.1.2.3";
        r.Routes = "Destination\tGateway\ndefault\t10.1.2.1\n";
        r.OutboundIF = "en0 (10.1.2.3)";
        r.C4Result = "解析失败: timeout";
        return r;
    }

    Certificate ca_;
    Certificate serverCert_;
    TempFile caFile_;
    EnvGuard env_;
};

inline const std::string kSuccessLine = "上报成功！感谢您的配合。\n";

inline std::string transportFailureLine(const std::string& clientError) {
    return "上报失败: 连接服务器错误 (" + clientError + ")\n";
}

}  // namespace netcheck::testing
