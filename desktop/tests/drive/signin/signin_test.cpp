// Sign-in against the fake Drive server: the input checks, the refusal texts, the answer that
// lacks a key, and what a successful sign-in leaves behind: the token in force and in the
// credential store, "session.json" exactly, the answer, and no trace of the password.
#include <cerrno>

#include "norvane/core/error.hpp"
#include "norvane/core/fs.hpp"
#include "norvane/drive/sign_in.hpp"
#include "signin_fixture.hpp"

namespace norvane::drive {
namespace {

using signin_testing::DriveTest;
using signin_testing::kAnaPassword;
using signin_testing::kAnaSessionFile;
using signin_testing::login_args;

using SignIn = DriveTest;

// What a successful sign-in returns to the page: the email, the display name and
// device_registered; the access token is not part of it.
constexpr const char* kAnaAnswer = R"({"user_email":"ana@example.test","display_name":"Ana","device_registered":true})";

TEST_F(SignIn, InputChecks) {
  struct Case {
    std::string email, password;
    std::optional<std::string> refusal;  // none: the request goes out
    std::string sent_email;
  };
  // The password is checked before the email, so the first two rows give the password refusal
  // whatever the email. A password of only whitespace, non-ASCII spaces included, counts as
  // missing. The last three rows pass the local checks: the email is sent trimmed, the password
  // untouched, and even "@@@@@" goes out.
  const Case cases[] = {
      {"", "", "Mot de passe requis", ""},  // the password is checked first
      {"no-at-sign", " \t\u3000", "Mot de passe requis", ""},
      {"a@b.c", "   ", "Mot de passe requis", ""},
      {" a@b ", "pw", "Email invalide", ""},  // three bytes once trimmed
      {"\u3000a@b\u00a0", "pw", "Email invalide", ""},
      {"a-rather-long-address.example.test", "pw", "Email invalide", ""},
      {"  a@b.c  ", " pw ", std::nullopt, "a@b.c"},
      {"\u2003a@b.c\n", "pw", std::nullopt, "a@b.c"},
      {"@@@@@", "pw", std::nullopt, "@@@@@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email + "|" + c.password);
    drive->clear_requests();
    auto out = sign_in(c.email, c.password);
    // answered means the command produced an outcome. Every row fails, either through a local
    // refusal or through the server's refusal of an unknown user.
    ASSERT_TRUE(out.answered);
    EXPECT_FALSE(out.ok);
    auto sent = drive->requests(fake::Route::Login);
    if (c.refusal) {
      EXPECT_EQ(out.payload, *c.refusal);
      EXPECT_TRUE(sent.empty());
    } else {
      // unknown users: refused by the server, which shows what was sent
      ASSERT_EQ(sent.size(), 1u);
      // The expected body is built with the same JSON library as the request, so the escaping
      // matches byte for byte.
      json::Value body = json::Value::object();
      body["email"] = c.sent_email;
      body["password"] = c.password;  // exactly as typed
      EXPECT_EQ(sent[0].body, body.dump());
      EXPECT_EQ(out.payload,
                "Connexion refusée par l'API Azure Norvane Drive (401 Unauthorized) : Identifiants invalides");
    }
  }
}

TEST_F(SignIn, RefusalTexts) {
  const std::string raw1000 = [] {
    std::string s;
    for (int i = 0; i < 500; ++i) s += "é";  // 1000 bytes, 500 characters
    return s;
  }();
  // "é" is two bytes, so 480 bytes are its first 240 characters: a long body is shown cut to 240
  // characters, never in the middle of a character.
  const std::string first240 = raw1000.substr(0, 480);
  struct Case {
    int status;
    std::string body;
    std::string status_and_detail;
  };
  // Rows, in order: a string detail is shown as sent, spaces included; msg wins over message;
  // error_description is used. A detail that is blank, null or not a string gives the whole body
  // even when msg or message exist, and so does a body with none of these keys. An empty body
  // leaves nothing after the colon. Bytes that are not UTF-8 each become one replacement sequence,
  // and an unknown status keeps its number.
  const Case cases[] = {
      {401, R"({"detail":"Mot de passe incorrect"})", "401 Unauthorized) : Mot de passe incorrect"},
      {400, R"({"detail":"  gardé tel quel "})", "400 Bad Request) :   gardé tel quel "},
      {403, R"({"detail":["x"],"message":"pas lu"})", R"(403 Forbidden) : {"detail":["x"],"message":"pas lu"})"},
      {422, R"({"message":"m","msg":"premier"})", "422 Unprocessable Entity) : premier"},
      {400, R"({"error_description":"desc"})", "400 Bad Request) : desc"},
      {400, R"({"detail":" \t "})", R"(400 Bad Request) : {"detail":" \t "})"},
      {400, R"({"detail":null,"msg":"pas lu"})", R"(400 Bad Request) : {"detail":null,"msg":"pas lu"})"},
      {400, R"({"other":"x"})", R"(400 Bad Request) : {"other":"x"})"},
      {503, "", "503 Service Unavailable) : "},
      {500, raw1000, "500 Internal Server Error) : " + first240},
      {500, "<p>\xff\xfe</p>", "500 Internal Server Error) : <p>\xEF\xBF\xBD\xEF\xBF\xBD</p>"},
      {599, "x", "599 <unknown status code>) : x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    fake::Fault fault;
    fault.route = fake::Route::Login;
    fault.status = c.status;
    fault.body = c.body;
    drive->add_fault(fault);
    auto out = sign_in();
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.payload, "Connexion refusée par l'API Azure Norvane Drive (" + c.status_and_detail);
  }
  // No refusal leaves a token in force, a stored secret or a session file.
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_FALSE(session_text());
}

TEST_F(SignIn, AnswersThatAreNotASignIn) {
  const std::string bodies[] = {
      R"({"access_token":"t","user_email":"ana@example.test"})",  // display_name missing
      R"({"access_token":"t","user_email":"ana@example.test","display_name":null})",
      R"({"access_token":1,"user_email":"e","display_name":"d"})",
      "not json",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    fake::Fault fault;
    fault.route = fake::Route::Login;
    fault.status = 200;
    fault.body = body;
    drive->add_fault(fault);
    auto out = sign_in();
    // A 200 whose body is not a complete sign-in record gets this one text: a field missing, null
    // or of the wrong type, or a body that is not JSON.
    EXPECT_EQ(out.payload, "Réponse auth Azure invalide: error decoding response body");
  }
  EXPECT_EQ(token(), std::nullopt);
  EXPECT_EQ(secret(), std::nullopt);
  EXPECT_FALSE(session_text());
}

TEST_F(SignIn, UnreachableServer) {
  // a port that was free a moment ago: nobody listens there now
  const std::string closed = drive->base_url();
  // Stopping the fake frees the port, so the connection fails and the text starts with the full
  // login URL.
  drive->stop();
  set_api_base(closed);
  auto out = sign_in();
  EXPECT_EQ(
      out.payload.rfind(
          "API Azure Drive auth impossible: error sending request for url (" + closed + "/api/drive/desktop/login)", 0),
      0u)
      << out.payload;
  // The error text must not echo the password.
  EXPECT_EQ(out.payload.find(kAnaPassword), std::string::npos);

  set_api_base("///");  // nothing left of the base: the URL does not parse
  EXPECT_EQ(sign_in().payload, "API Azure Drive auth impossible: builder error");
  // Resetting drive makes TearDown skip the violations check of the stopped server.
  drive.reset();
}

TEST_F(SignIn, SuccessPutsTheSessionInForceAndInStore) {
  // Trailing slashes on the base are dropped, so the path checked below is exactly
  // /api/drive/desktop/login.
  set_api_base(drive->base_url() + "//");
  // Spaces of another account are loaded first, so the test can see that a sign-in clears them.
  set_spaces({{"old", "Autre compte", "autre", "team", "n", "allowed"}});
  auto out = sign_in();
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, kAnaAnswer);

  auto sent = drive->requests(fake::Route::Login);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/api/drive/desktop/login");
  EXPECT_EQ(sent[0].body, R"({"email":"ana@example.test","password":"secret"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  EXPECT_EQ(token(), ana_token);
  EXPECT_EQ(secret(), ana_token);
  EXPECT_EQ(session_text(), kAnaSessionFile);
  // Only the owner may read or write the session file.
  EXPECT_EQ(signin_testing::file_mode(session_file()), 0600u);
  EXPECT_TRUE(spaces().empty());  // the previous account's spaces are gone

  // the password went nowhere: not in the data folder, not in what the store was told
  for (const auto& entry : std::filesystem::recursive_directory_iterator(state().data_dir)) {
    auto text = signin_testing::read_file(entry.path());
    EXPECT_EQ(text.value_or("").find(kAnaPassword), std::string::npos) << entry.path();
  }
  for (const auto& c : shell.calls()) EXPECT_EQ(c.args.dump().find(kAnaPassword), std::string::npos) << c.op;
}

TEST_F(SignIn, AnswerNamesTheUserAsTheServerDoes) {
  // The server's record has mixed case and quotes. The sign-in adds spaces around the email, which
  // are trimmed while the case is kept, and both the answer and the session file use the server's
  // spelling.
  drive->add_user({"Bob@Example.test", "pw", "Bob \"B\" É"});
  auto out = sign_in("  Bob@Example.test ", "pw");
  ASSERT_TRUE(out.ok) << out.payload;
  EXPECT_EQ(out.payload, R"({"user_email":"Bob@Example.test","display_name":"Bob \"B\" É","device_registered":true})");
  EXPECT_EQ(session_text(), "{\n  \"user_email\": \"Bob@Example.test\",\n  \"display_name\": \"Bob \\\"B\\\" É\"\n}");
}

TEST_F(SignIn, PasswordsWithCharactersToEscape) {
  // A quote, a backslash, control characters, DEL, a slash and a two-byte character must each
  // survive JSON escaping for the fake to match the stored password.
  const std::string password = "q\"\\\x01\n\t\x7f/é";
  drive->add_user({"eve@example.test", password, "Eve"});
  auto out = sign_in("eve@example.test", password);
  EXPECT_TRUE(out.ok) << out.payload;  // the server read back exactly what was typed
}

}  // namespace
}  // namespace norvane::drive
