/*
 * Pins down the JSON that the command-line front end writes and how output is split between stdout
 * and stderr. Values and documents are built from optional fields or an AppState, then compared as
 * serialised lines or read back field by field. Failures take two steps: an Error is sorted into
 * an ErrorKind, with separate functions for connecting and for requests, and the kind's name then
 * appears in the error document. The last test changes process-wide logging settings, so it has to
 * put them back.
 */
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "json_output.h"
#include "json_reports.h"
#include "output.h"
#include "quorvane/debug.h"

namespace quorvane::cli {
namespace {

TEST(JsonOutput, NumbersAbsentValuesAndTimes) {
    struct Case {
        json::Value value;
        std::string text;
    };
    // JSON has no NaN or infinity, so both become null like an absent number. Times are
    // milliseconds since the epoch: 1500 is 1 s plus 500 ms, while -1 must round down to second -1
    // plus 999 ms, giving 23:59:59.999 of the day before. The largest int64 lies far beyond any
    // four-digit year and gives null.
    const Case cases[] = {
        {json::number(OptF64(0.1)), "0.1"},
        {json::number(OptF64(150.0)), "150.0"},
        {json::number(OptF64(0.0125)), "0.0125"},
        {json::number(OptF64(1e21)), "1e+21"},
        {json::number(OptF64(std::nan(""))), "null"},
        {json::number(OptF64(std::numeric_limits<double>::infinity())), "null"},
        {json::number(OptF64()), "null"},
        {json::number(OptI64(-7)), "-7"},
        {json::number(OptI64()), "null"},
        {json::text(OptText()), "null"},
        {json::text(OptText("")), "\"\""},  // present but empty stays a text
        {json::text_or_null(""), "null"},
        {json::flag(std::optional<bool>(false)), "false"},
        {json::flag(std::nullopt), "null"},
        {json::utc_time(OptI64(1500)), "\"1970-01-01T00:00:01.500Z\""},
        {json::utc_time(OptI64(-1)), "\"1969-12-31T23:59:59.999Z\""},
        {json::utc_time(OptI64(1710046800000)), "\"2024-03-10T05:00:00.000Z\""},
        {json::utc_time(OptI64(std::numeric_limits<std::int64_t>::max())), "null"},
        {json::utc_time(OptI64()), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::line(c.value), c.text + "\n");
    // Every number reads back to the same double.
    for (double v : {0.1, 1.0 / 3, 25000.0, 401.25, 1e-7, 123456789.123456789}) {
        // The line ends in a newline, which std::stod ignores because it stops at the first
        // character that is not part of the number.
        const std::string text = json::line(json::number(OptF64(v)));
        EXPECT_EQ(std::stod(text), v) << text;
    }
}

TEST(JsonOutput, DocumentsAndErrorObjects) {
    json::Value doc = json::document("locate list");
    doc["requests"] = json::Value::array();
    // Comparing the whole line also fixes the key order: schema, command, then fields as they were
    // added.
    EXPECT_EQ(json::line(doc), "{\"schema\":1,\"command\":\"locate list\",\"requests\":[]}\n");
    EXPECT_EQ(json::line(json::error_document(ErrorKind::LiveGuard, "a \"quoted\" line")),
              "{\"schema\":1,\"error\":{\"kind\":\"live_guard\",\"message\":\"a \\\"quoted\\\" line\"}}\n");
    // Bytes that are not UTF-8 do not stop the document.
    EXPECT_EQ(json::line(json::Value("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"\n");
}

TEST(JsonOutput, KindsOfFailure) {
    const std::pair<ErrorKind, const char*> names[] = {
        {ErrorKind::Usage, "usage"},         {ErrorKind::Config, "config"},
        {ErrorKind::Credentials, "credentials"}, {ErrorKind::Connection, "connection"},
        {ErrorKind::LiveGuard, "live_guard"}, {ErrorKind::Broker, "broker"},
        {ErrorKind::Timeout, "timeout"},     {ErrorKind::UnknownOutcome, "unknown_outcome"},
    };
    for (const auto& [kind, name] : names) EXPECT_EQ(kind_name(kind), name);

    // One error with its two readings: `connect` if it arose while connecting, `request` if it
    // arose during a request.
    struct Case {
        Error error;
        ErrorKind connect;
        ErrorKind request;
    };
    using C = Error::Cause;
    // The cause alone does not decide the kind. Two config errors become Credentials on connect
    // with no cause attached here, told apart from other config errors by their text, whereas a
    // login error needs the Rejected cause; a login reply that fails to parse counts as
    // Connection. The same timeout is Connection while connecting but Timeout during a request.
    const Case cases[] = {
        {Error::live_account_guard("L1", false), ErrorKind::LiveGuard, ErrorKind::Broker},
        {Error::config("Failed to load credentials: No matching entry found in secure storage \u2014 hint"),
         ErrorKind::Credentials, ErrorKind::Broker},
        {Error::config("Failed to load password from keyring: x"), ErrorKind::Credentials, ErrorKind::Broker},
        {Error::login("Login failed: {}").with_cause(C::Rejected), ErrorKind::Credentials, ErrorKind::Broker},
        {Error::login("Failed to parse login response: x"), ErrorKind::Connection, ErrorKind::Broker},
        {Error::config("Failed to connect to TWS/Gateway at 127.0.0.1:9 (client_id=2001): refused")
             .with_cause(C::Refused),
         ErrorKind::Connection, ErrorKind::Connection},
        {Error::http("HTTP 500 from x: boom").with_cause(C::Rejected), ErrorKind::Connection, ErrorKind::Broker},
        {Error::config("Limit price required for LIMIT orders").with_cause(C::Invalid), ErrorKind::Connection,
         ErrorKind::Broker},
        {Error::http("Short locate not supported").with_cause(C::Unsupported), ErrorKind::Connection,
         ErrorKind::Broker},
        {Error::http("timed out").with_cause(C::Timeout), ErrorKind::Connection, ErrorKind::Timeout},
        {Error::http("reset").with_cause(C::Disconnected), ErrorKind::Connection, ErrorKind::Connection},
        {Error::http("no cause"), ErrorKind::Connection, ErrorKind::Broker},
        {Error::websocket("closed"), ErrorKind::Connection, ErrorKind::Connection},
        {Error::io("broken pipe"), ErrorKind::Connection, ErrorKind::Connection},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connect_failure_kind(c.error), c.connect) << c.error.display();
        EXPECT_EQ(request_failure_kind(c.error), c.request) << c.error.display();
    }
}

TEST(JsonOutput, OutputModes) {
    // Plays the same calls through each mode, so differences between the captured texts come from
    // the mode alone. fail returns 1 in all three.
    const auto speak = [](OutputMode mode) {
        CapturingConsole console;
        const Output out(console, mode);
        out.result("result\n");
        out.document(json::document("x"));
        out.progress("progress\n");
        out.notice("notice\n");
        EXPECT_EQ(out.fail(ErrorKind::Broker, "Request failed: no\n"), 1);
        return console;
    };
    // Without json, document() writes nothing, and the result text alone reaches stdout.
    const auto plain = speak({});
    EXPECT_EQ(plain.stdout_text, "result\n");
    EXPECT_EQ(plain.stderr_text, "progress\nnotice\nRequest failed: no\n");
    // Quiet drops progress only; notices and failures still reach stderr.
    const auto quiet = speak({.quiet = true});
    EXPECT_EQ(quiet.stdout_text, "result\n");
    EXPECT_EQ(quiet.stderr_text, "notice\nRequest failed: no\n");
    // With json the roles swap: result() is silent and the document goes to stdout. The failure
    // becomes an object on stderr and its message loses the final newline, while the notice stays
    // plain text.
    const auto with_json = speak({.json = true, .quiet = true});
    EXPECT_EQ(with_json.stdout_text, "{\"schema\":1,\"command\":\"x\"}\n");
    EXPECT_EQ(with_json.stderr_text,
              "notice\n{\"schema\":1,\"error\":{\"kind\":\"broker\",\"message\":\"Request failed: no\"}}\n");
}

TEST(JsonOutput, ReportDocumentsKeepAbsentValuesNull) {
    AppState state;
    // In an empty state the missing account and metrics are null, but the counts are real zeros.
    EXPECT_EQ(json::line(json::status_document(state)),
              "{\"schema\":1,\"command\":\"status\",\"account\":null,\"metrics\":null,\"positionCount\":0,"
              "\"orderCount\":0}\n");
    Position p;
    p.quantity = 0.0;  // a real zero stays 0, an absent cost is null
    p.time = 1500;
    state.positions.push_back(p);
    const json::Value doc = json::positions_document(state);
    EXPECT_EQ(doc["positions"][0]["quantity"], 0.0);
    EXPECT_TRUE(doc["positions"][0]["cost"].is_null());
    EXPECT_TRUE(doc["positions"][0]["positionKey"].is_null());
    EXPECT_EQ(doc["positions"][0]["time"], "1970-01-01T00:00:01.500Z");

    // Account A leaves paper unset, which must come out as null and not false, so a reader can
    // tell unknown from the explicit false of account B.
    state.accounts = {Account{.id = "A"}, Account{.id = "B", .paper = false}};
    state.current_account = state.accounts[1];
    const json::Value accounts = json::accounts_document(state)["accounts"];
    EXPECT_EQ(accounts[0]["current"], false);
    EXPECT_TRUE(accounts[0]["paper"].is_null());
    EXPECT_EQ(accounts[1]["current"], true);
    EXPECT_EQ(accounts[1]["paper"], false);

    // A locate that has no quote yet: the fields left out here must appear as null, and the status
    // reads Pending.
    ShortLocateRequest pending{.id = "L1", .symbol = "AAPL", .requested_quantity = 5};
    const json::Value locate = json::locate_json(pending);
    EXPECT_TRUE(locate["quote"].is_null());
    EXPECT_TRUE(locate["createdAt"].is_null());
    EXPECT_TRUE(locate["destination"].is_null());
    EXPECT_EQ(locate["status"], "Pending");
}

}  // namespace
}  // namespace quorvane::cli

namespace quorvane::cli {
namespace {

TEST(QuietConsole, KeepsErrorsAndTheLogFileButNotTheCoresLines) {
    const std::string log_path = ::testing::TempDir() + "quiet_console_log.txt";
    // Removes any file left by an earlier run, so the text read back below comes from this one.
    std::remove(log_path.c_str());
    set_log_file(log_path);
    StdConsole console;
    ::testing::internal::CaptureStderr();
    console.silence_diagnostics();
    // The two calls take different routes: log_always also writes to the log file, while
    // to_diagnostics reaches only the diagnostic sink. Silencing must keep both off stderr without
    // stopping the file.
    log_always("[ws/diag] a time-stamped line");
    to_diagnostics("[connect] a plain line\n");
    console.err("Request failed: no\n");
    const std::string seen = ::testing::internal::GetCapturedStderr();
    // The sink and the log file are shared by the whole process, so they are reset here or later
    // tests would inherit them.
    set_diagnostic_sink(nullptr);
    set_log_file(std::nullopt);
    EXPECT_EQ(seen, "Request failed: no\n");
    std::ifstream file(log_path);
    const std::string logged((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The line starts with a varying time stamp, so only its end is compared.
    EXPECT_TRUE(logged.ends_with("] [ws/diag] a time-stamped line\n")) << logged;
    EXPECT_EQ(logged.find("[connect]"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::cli
