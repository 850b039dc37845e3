// The login form, and the pages that say something is wrong with a request.
#include "admin_pages_parts.h"

namespace collector {

// Serves the first visit and a refused login alike: the caller picks the status, and an empty
// error leaves the error paragraph out.
HttpResponse loginPage(int status, const std::string& error, const std::string& back) {
    Html body = el("h1", {}, text("工作人员登录"));
    if (!error.empty()) body += el("p", {{"class", "error"}, {"id", "error"}}, text(error));
    Html returnTo;
    // The hidden field is added only for a page other than the overview. The text compared here
    // has to stay equal to the default of back in admin_pages.h, or a plain login form would carry
    // the field too.
    if (back != "/admin/")
        returnTo = voidEl("input", {{"type", "hidden"}, {"name", "next"}, {"value", back}});
    // The account may be left empty where the service signs in with its password file.
    body += el("form", {{"class", "login"}, {"method", "post"}, {"action", "/admin/login"}},
               returnTo, el("label", {{"for", "account"}}, text("账号")),
               voidEl("input", {{"id", "account"},
                                {"name", "account"},
                                {"autocomplete", "username"},
                                {"autofocus", ""}}),
               el("label", {{"for", "password"}}, text("密码")),
               voidEl("input", {{"id", "password"},
                                {"name", "password"},
                                {"type", "password"},
                                {"autocomplete", "current-password"},
                                {"required", ""}}),
               el("button", {{"type", "submit"}}, text("登录")));
    return pageResponse(status, "登录", body, false);
}

// Title and message are taken as plain text and go through text(). loggedIn decides both the link
// back and how pageResponse frames the page, so callers without a session pass false.
HttpResponse messagePage(int status, const std::string& title, const std::string& message,
                         bool loggedIn) {
    Html body = el("h1", {}, text(title)) + el("p", {}, text(message));
    if (loggedIn) body += el("p", {}, el("a", {{"href", "/admin/"}}, text("返回总览")));
    return pageResponse(status, title, body, loggedIn);
}

}  // namespace collector
