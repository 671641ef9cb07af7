#pragma once
// Support for the session controller tests: the session runs on its own
// interfaces only, as any face would install them. Its reports go to a
// recorder, its settings come from plain fields, and its clock extrapolates
// the position from the event loop's injected clock. No interpreter and no
// display are involved; the event loop is Tcl's notifier.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loop/Clock.h"
#include "loop/SessionTime.h"
#include "media/RTPMedia.h"
#include "session/MBoneSession.h"
#include "tests/session/LoopClock.h"
#include "session/SessionReports.h"
#include "session/SessionSettings.h"
#include "storage/KivFile.h"
#include "tests/session/RecordingTestSupport.h"
#include "tests/session/SessionFixture.h"

namespace session_test {

// Everything the session reported, in order.
class RecordedReports : public SessionReports {
public:
    struct Call {
        std::string what;                // "print_msg", "press_button", "recording_failed", ...
        std::vector<std::string> words;  // its arguments
    };
    struct Alert {
        std::string kind;  // "error" or "warning"
        std::string text;
    };

    void message(std::string_view text) override { add("print_msg", {std::string(text)}); }
    void message_cleared(std::string_view text) override { add("print_msg", {std::string(text)}); }
    void press_button(std::string_view button) override { add("press_button", {std::string(button)}); }
    void release_button(std::string_view button) override { add("release_button", {std::string(button)}); }
    void alert_error(std::string_view text) override { alerts.push_back({"error", std::string(text)}); }
    int alert_warning(std::string_view text) override {
        alerts.push_back({"warning", std::string(text)});
        return alert_answer;
    }
    void recording_warning(std::string_view text) override { add("recording_warning", {std::string(text)}); }
    void recording_failed(std::string_view alert, std::string_view line) override {
        add("recording_failed", {std::string(alert), std::string(line)});
    }

    void clear() {
        calls.clear();
        alerts.clear();
    }

    std::vector<Call> calls;
    std::vector<Alert> alerts;
    int alert_answer = 0;  // what a warning's dialog answers (0 Ok, 1 Cancel)

private:
    void add(const char* what, std::vector<std::string> words) { calls.push_back({what, std::move(words)}); }
};

// The switches a face would set: recording allowed, loop mode off, the
// disk limits at their defaults unless a test sets them.
class PlainSettings : public SessionSettings {
public:
    int rec_enabled() const override { return rec; }
    bool description_loaded() const override { return false; }
    SessionPlan description() const override { return {}; }
    int loop_mode() const override { return loop; }
    int disk_option(const char* name, int fallback) const override {
        auto it = disk.find(name);
        return it == disk.end() ? fallback : it->second;
    }
    void attach(MBoneSession*) override {}
    void detach(MBoneSession*) override {}

    int rec = 1;
    int loop = 0;
    std::map<std::string, int> disk;
};

// Fixture: a session controller in a fresh directory, reporting to a
// recorder and running on the test clock.
class SessionTest : public SessionFixture {
protected:
    void SetUp() override {
        KIV_REQUIRE_PRIVATE_NETNS();
        start_files_and_clock();
        MBoneSession::set_reports(&reports);
        MBoneSession::set_settings(&settings);
    }

    void TearDown() override {
        session.reset();
        pump_ready();
        MBoneSession::set_reports(nullptr);
        MBoneSession::set_settings(nullptr);
        stop_clock();
        remove_files();
    }

    // Texts shown in the status line, empty ones left out.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& c : reports.calls)
            if (c.what == "print_msg" && !c.words[0].empty()) out.push_back(c.words[0]);
        return out;
    }
    bool shown(const std::string& text) const {
        for (const std::string& m : messages())
            if (m == text) return true;
        return false;
    }
    // The button commands in order, one braced item each as the window's
    // log lists them: "{release_button {}} {press_button play}".
    std::string buttons() const {
        std::string out;
        for (const auto& c : reports.calls) {
            if (c.what != "press_button" && c.what != "release_button") continue;
            if (!out.empty()) out += ' ';
            out += "{" + c.what + " " + (c.words[0].empty() ? std::string("{}") : c.words[0]) + "}";
        }
        return out;
    }
    // The arguments of each call of one kind ("recording_failed", ...).
    std::vector<std::vector<std::string>> calls_of(const std::string& what) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : reports.calls)
            if (c.what == what) out.push_back(c.words);
        return out;
    }
    void clear_log() { reports.clear(); }
    // The texts of the alerts shown.
    const std::vector<RecordedReports::Alert>& alerts() const { return reports.alerts; }
    std::string alert_text(std::size_t i) const { return i < reports.alerts.size() ? reports.alerts[i].text : ""; }

    RecordedReports reports;
    PlainSettings settings;
};

}  // namespace session_test
