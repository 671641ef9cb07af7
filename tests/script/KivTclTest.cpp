/*
 * Tests the KivTcl singleton's bridge to the Tcl interpreter: reading global variables and array
 * elements, integer reads that give -1 for anything unreadable, and the calls it makes to the
 * window's procedures. SetUp replaces press_button, release_button, print_msg and AlertBox with
 * recorders that append each call to the global list ::calls, so a test reads back exactly the
 * words KivTcl passed. Death tests check that a failing evaluation exits with status 1 and that a
 * second init exits with status 0.
 */
#include "script/KivTcl.h"

#include <gtest/gtest.h>

#include "tests/support/EventLoop.h"

using testing_support::eval;

namespace {

class KivTclTest : public ::testing::Test {
protected:
    // instance() gives every test the same process-wide object, so interpreter state such as
    // ::calls is reset by SetUp, not by a new object.
    KivTcl* tcl = KivTcl::instance();
    void SetUp() override {
        // Recorders for the main window's procedures.
        eval("set ::calls {}");
        eval("proc press_button {name} { lappend ::calls [list press_button $name] }");
        eval("proc release_button {name} { lappend ::calls [list release_button $name] }");
        eval("proc print_msg {text} { lappend ::calls [list print_msg $text] }");
        // The recorder sets LAST_ALERT_RETURN to 1, the value alert_warning is expected to return
        // below.
        eval("proc AlertBox {args} { lappend ::calls [concat AlertBox $args]; set ::LAST_ALERT_RETURN 1 }");
        // VERSION feeds the title and text of the alert boxes checked below.
        eval("set VERSION {MBone Kiv v1.4z02}");
    }
    std::string calls() { return eval("set ::calls"); }
};

TEST_F(KivTclTest, VarReadsGlobalsAndArrayElements) {
    eval("set plain 42; set arr(a,b) {x y}");
    EXPECT_STREQ(tcl->var("plain"), "42");
    EXPECT_STREQ(tcl->var("arr(a,b)"), "x y");
}

TEST_F(KivTclTest, MissingVariableIsLoggedAndYieldsNull) {
    ::testing::internal::CaptureStderr();
    // The stderr capture must start before the call, since a missing variable yields null and
    // writes one line.
    EXPECT_EQ(tcl->var("no_such_var"), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Tcl:var(): Tcl_GetVar returns NULL pointer for var \"no_such_var\".\n");
}

struct IntCase {
    const char* value;  // null: the variable does not exist
    int result;
    const char* message;
};

// Tcl_GetInt accepts surrounding blanks, a leading 0 as octal (010 gives 8) and 0x as hex, so a
// stored -1 reads the same as a failure; a missing variable logs twice, from var and then int_var.
TEST_F(KivTclTest, IntVarReadsIntegersAndTurnsEverythingElseIntoMinusOne) {
    const IntCase cases[] = {
        {"12", 12, ""},
        {" 7 ", 7, ""},
        {"010", 8, ""},
        {"0x1f", 31, ""},
        {"-1", -1, ""},
        {"abc", -1, "Tcl:int_var(): Tcl_GetInt returns TCL_ERROR for \"abc\".\n"},
        {"", -1, "Tcl:int_var(): Tcl_GetInt returns TCL_ERROR for \"\".\n"},
        {nullptr, -1,
         "Tcl:var(): Tcl_GetVar returns NULL pointer for var \"iv\".\n"
         "Tcl:int_var(): Tcl_GetVar returns NULL pointer for var \"iv\".\n"},
    };
    for (const IntCase& c : cases) {
        // Each case starts without iv; the null case relies on this to test a missing variable.
        eval("unset -nocomplain iv");
        // The raw string is stored as given, so blanks and the empty value reach int_var
        // unchanged.
        if (c.value != nullptr) Tcl_SetVar2(tcl->interp(), "iv", nullptr, c.value, TCL_GLOBAL_ONLY);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(tcl->int_var("iv"), c.result) << (c.value ? c.value : "(missing)");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST_F(KivTclTest, WordsWithScriptCharactersStayLiteral) {
    // Brackets, dollar, quotes, braces, backslash, semicolon and newline: any substitution on the
    // way would change the recorded word or run a command.
    const std::string hostile = "[exec rm -rf /] ${HOME} \"quoted\" {brace \\ back} ;newline\n";
    tcl->print_msg(hostile);
    tcl->release_button("");
    tcl->press_button("play");
    Tcl_Obj* list = Tcl_GetVar2Ex(tcl->interp(), "calls", nullptr, TCL_GLOBAL_ONLY);
    Tcl_Obj** elems = nullptr;
    int n = 0;
    // Each recorded call is one list element, three in all, one per KivTcl call above.
    ASSERT_EQ(Tcl_ListObjGetElements(tcl->interp(), list, &n, &elems), TCL_OK);
    ASSERT_EQ(n, 3);
    Tcl_Obj** words = nullptr;
    int nw = 0;
    Tcl_ListObjGetElements(tcl->interp(), elems[0], &nw, &words);
    ASSERT_EQ(nw, 2);
    EXPECT_EQ(std::string(Tcl_GetString(words[1])), hostile);
    // An empty button name arrives as an empty list element, printed as {}.
    EXPECT_EQ(std::string(Tcl_GetString(elems[1])), "release_button {}");
    EXPECT_EQ(std::string(Tcl_GetString(elems[2])), "press_button play");
}

TEST_F(KivTclTest, AMessageOfAnyLengthIsShownWhole) {
    std::string big(100000, 'm');
    // The closing bracket and brace at the end would cut the message short if it were spliced into
    // a script unquoted.
    big += "]}";
    tcl->print_msg(big);
    EXPECT_EQ(eval("string length [lindex $::calls 0 1]"), std::to_string(big.size()));
}

TEST_F(KivTclTest, ClearedMessagesScheduleAnEmptyMessage) {
    tcl->print_msg_cleared("Recording enabled.");
    EXPECT_EQ(calls(), "{print_msg {Recording enabled.}}");
    EXPECT_NE(eval("after info"), "");
    // Runs each pending after script by hand and cancels it, so the scheduled empty message shows
    // without waiting for its timer.
    eval("foreach a [after info] { eval [lindex [after info $a] 0]; after cancel $a }");
    EXPECT_EQ(calls(), "{print_msg {Recording enabled.}} {print_msg {}}");
}

TEST_F(KivTclTest, AlertBoxesCarryTheVersionAndTheTextLiterally) {
    tcl->alert_error("Cannot open media_files (/tmp/[x].idx/.rec) Error: 40");
    // Brackets in the text stay literal inside the formatted message, which is framed by newlines
    // and the version.
    EXPECT_EQ(eval("lindex $::calls 0 1"),
              "\n MBone Kiv v1.4z02 error: \n\n Cannot open media_files (/tmp/[x].idx/.rec) Error: 40 \n\n");
    // Words 2 onward: two empty words, the title with (Error) and a single Ok button.
    EXPECT_EQ(eval("lrange [lindex $::calls 0] 2 end"), "{} {} {MBone Kiv v1.4z02 (Error)} Ok");
    EXPECT_EQ(tcl->alert_warning("High TTL"), 1);
    EXPECT_EQ(eval("lrange [lindex $::calls 1] 2 end"), "{} {} {MBone Kiv v1.4z02 (Warning)} Ok Cancel");
}

TEST_F(KivTclTest, NestedEvaluationsThroughTheEngineWork) {
    // A script that calls back into the engine, which evaluates script again.
    Tcl_CreateCommand(
        tcl->interp(), "engine_cmd",
        [](ClientData, Tcl_Interp*, int, const char**) {
            // The nested call runs while evalc is still evaluating the outer script.
            KivTcl::instance()->print_msg("from the engine");
            return TCL_OK;
        },
        nullptr, nullptr);
    tcl->evalc("print_msg before; engine_cmd; print_msg after");
    // The order shows the nested message lands between the two outer ones.
    EXPECT_EQ(calls(), "{print_msg before} {print_msg {from the engine}} {print_msg after}");
}

// Tcl reports a top-level return as TCL_RETURN; evalc answers TCL_OK for it.
TEST_F(KivTclTest, TopLevelReturnCountsAsSuccess) { EXPECT_EQ(tcl->evalc("return"), TCL_OK); }

using KivTclDeathTest = KivTclTest;

TEST_F(KivTclDeathTest, AFailingEvaluationEndsTheProcessWithItsScriptAndResult) {
    EXPECT_EXIT(tcl->evalc("no_such_command a b"), ::testing::ExitedWithCode(1),
                "kiv: \"no_such_command a b\": invalid command name \"no_such_command\"");
    // The message shows the script as eval_words built it, with [x] braced as one literal word;
    // the pattern escapes braces and brackets.
    EXPECT_EXIT(tcl->eval_words({"no_such_command", "[x]"}), ::testing::ExitedWithCode(1),
                "kiv: \"no_such_command \\{\\[x\\]\\}\": invalid command name");
}

TEST_F(KivTclDeathTest, SecondInitEndsTheProcessWithStatusZero) {
    // The parentheses are escaped because the expected message is a regular expression.
    EXPECT_EXIT(KivTcl::init("kiv"), ::testing::ExitedWithCode(0), "KivTcl::init\\(\\) KivTcl already initialized!");
}

}  // namespace
