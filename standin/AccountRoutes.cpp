// The account page: a form that creates an account, taken only from this
// service's own page, only from the request body and only so often from one
// address, its password hashed under the same bound as the login checks.

#include "standin/Html.h"
#include "standin/Replies.h"
#include "standin/StandinService.h"

namespace trelvo::standin {
namespace {

// Only a form sent from one of this service's own pages is taken: a page
// elsewhere cannot make a visitor's browser create accounts here.
bool FromThisService(const httplib::Request& req) {
    const std::string host = req.get_header_value("Host");
    if (host.empty()) {
        return false;
    }
    const std::string self = "http://" + host;
    if (req.has_header("Origin")) {
        return req.get_header_value("Origin") == self;
    }
    const std::string referer = req.get_header_value("Referer");
    return referer == self || referer.starts_with(self + "/");
}

} // namespace

void StandinService::routeAccountPage(httplib::Server& server) {
    server.Get(R"(/createaccount\.php)", [](const httplib::Request&, httplib::Response& res) {
        SetPage(res, 200, "Create an account",
                "<h1>Create an account</h1>\n"
                "<form method=\"post\" action=\"/createaccount.php\">"
                "<label>User name <input name=\"user\" required maxlength=\"64\" "
                "pattern=\"[A-Za-z0-9_][A-Za-z0-9._\\-]*\" autocomplete=\"username\"></label>"
                "<label>Password <input type=\"password\" name=\"password\" required "
                "minlength=\"8\" "
                "autocomplete=\"new-password\"></label>"
                "<label>Password again <input type=\"password\" name=\"confirm\" required "
                "minlength=\"8\" "
                "autocomplete=\"new-password\"></label>"
                "<button type=\"submit\">Create account</button></form>\n"
                "<p><a href=\"/\">Uploaded pictures</a></p>");
    });
    server.Post(R"(/createaccount\.php)",
                [this](const httplib::Request& req, httplib::Response& res) {
                    serveAccountForm(req, res);
                });
}

void StandinService::serveAccountForm(const httplib::Request& req, httplib::Response& res) {
    const std::string back =
        "<p><a href=\"/createaccount.php\">Back</a> · <a href=\"/\">Uploaded pictures</a></p>";
    if (!FromThisService(req)) {
        SetPage(res, 403, "Create an account",
                "<p>Accounts are created from this service's own page.</p>" + back);
        log(req.remote_addr + " account form refused: not from this service's page");
        return;
    }
    if (const auto wait = m_accountRate.take(req.remote_addr); wait.count() > 0) {
        SetPage(res, 429, "Create an account",
                "<p>Too many accounts from this address; try again in " +
                    std::to_string(wait.count()) + " s.</p>" + back);
        res.set_header("Retry-After", std::to_string(wait.count()));
        log(req.remote_addr + " account form refused: too many");
        return;
    }
    // From the body only: a password in the address would end up in logs and histories.
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto field = [&form](const char* name) {
        const auto found = form.find(name);
        return found == form.end() ? std::string() : found->second;
    };
    const std::string user = field("user");
    const std::string password = field("password");
    if (password != field("confirm")) {
        SetPage(res, 400, "Create an account", "<p>The two passwords differ.</p>" + back);
        return;
    }
    AddAccountResult result = AddAccountResult::StorageError;
    m_logins.runCostly([&] { result = m_accounts.add(user, password); });
    const int status = result == AddAccountResult::Added          ? 200
                       : result == AddAccountResult::Exists       ? 409
                       : result == AddAccountResult::StorageError ? 500
                                                                  : 400;
    if (result != AddAccountResult::Added) {
        SetPage(res, status, "Create an account",
                "<p>" + HtmlEscape(Describe(result)) + "</p>" + back);
        return;
    }
    SetPage(res, status, "Create an account",
            "<h1>Account created</h1><p>Pictures uploaded as <b>" + HtmlEscape(user) +
                "</b> show in the <a href=\"/\">gallery</a>.</p>");
    log("account created: " + Printable(user, LoggedTextBytes));
}

} // namespace trelvo::standin
