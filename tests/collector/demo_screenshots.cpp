// Screenshots of the staff pages for the collector's README, taken in headless Chromium over
// the DevTools protocol: the overview and a school's page at a desktop's width, and the
// another school's page at a phone's (390 px), in a browser set to Chinese.
// scripts/demo-screenshots.sh runs it against a collector on loopback that holds the demo's
// sample reports.
//   demo_screenshots BASE_URL PASSWORD SCHOOL_PATH PHONE_PATH OUT_DIR
#include <openssl/evp.h>

#include <fstream>
#include <iostream>
#include <string>

#include "devtools_client.h"

namespace {

using collector_test::Browser;
using collector_test::devtools;
using collector_test::evaluate;
using collector_test::waitFor;

bool open(Browser& browser, const std::string& url) {
    evaluate(browser, "window.leaving = true");
    devtools(browser, "Page.navigate", {{"url", url}});
    return waitFor(browser, "!window.leaving && document.readyState === 'complete'");
}

bool setWindow(Browser& browser, int width, int height, bool mobile) {
    return !devtools(browser, "Emulation.setDeviceMetricsOverride",
                     {{"width", width},
                      {"height", height},
                      {"deviceScaleFactor", 1},
                      {"mobile", mobile}})
                .is_null();
}

// The whole page, as tall as its content.
bool capture(Browser& browser, const std::string& path) {
    const double width = evaluate(browser, "document.documentElement.scrollWidth").get<double>();
    const double height = evaluate(browser, "document.documentElement.scrollHeight").get<double>();
    const nlohmann::json png = devtools(
        browser, "Page.captureScreenshot",
        {{"format", "png"},
         {"captureBeyondViewport", true},
         {"clip", {{"x", 0}, {"y", 0}, {"width", width}, {"height", height}, {"scale", 1}}}});
    if (!png.contains("data")) return false;
    const std::string data = png["data"];
    std::string bytes(data.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    if (n <= 8) return false;
    // EVP_DecodeBlock counts the padding as zero bytes; PNG ends with its IEND chunk.
    bytes.resize(static_cast<std::size_t>(n));
    const std::size_t end = bytes.rfind("IEND");
    if (end != std::string::npos) bytes.resize(end + 8);
    std::ofstream(path, std::ios::binary) << bytes;
    std::cout << "wrote " << path << "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: demo_screenshots BASE_URL PASSWORD SCHOOL_PATH PHONE_PATH OUT_DIR\n";
        return 2;
    }
    const std::string base = argv[1], password = argv[2], school = argv[3], phone = argv[4],
                      out = argv[5];
    Browser browser;
    std::string why;
    if (!collector_test::startBrowser(browser, why)) {
        std::cerr << why << "\n";
        return 1;
    }
    devtools(browser, "Page.enable");
    // Staff read the pages in Chinese: the date fields' placeholders follow the locale.
    devtools(browser, "Emulation.setLocaleOverride", {{"locale", "zh-CN"}});
    if (!setWindow(browser, 1280, 800, false) || !open(browser, base + "/admin/login") ||
        !waitFor(browser, "document.querySelector('#password')")) {
        std::cerr << "the login page did not load\n";
        return 1;
    }
    evaluate(browser,
             "document.querySelector('#password').value = " + nlohmann::json(password).dump() +
                 "; window.leaving = true; document.querySelector('form.login').submit()");
    if (!waitFor(browser, "!window.leaving && document.querySelector('#schools')")) {
        std::cerr << "could not log in\n";
        return 1;
    }
    bool ok = capture(browser, out + "/admin-overview.png");
    ok = open(browser, base + school) && capture(browser, out + "/admin-school.png") && ok;
    ok = setWindow(browser, 390, 844, true) && open(browser, base + phone) &&
         capture(browser, out + "/admin-phone.png") && ok;
    // The front page a student opens, once its builds are hashed.
    ok = open(browser, base + "/") &&
         waitFor(browser, "!document.body.innerText.includes('正在计算')") &&
         capture(browser, out + "/front-phone.png") && ok;
    return ok ? 0 : 1;
}
