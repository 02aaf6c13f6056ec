// The variable table, positional parameters, options and their builtins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/common.h"
#include "shell/errors.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/var.h"

namespace {

struct outcome {
    int status;          // -1: a shell error was raised
    std::string out, err;
};

// Runs a builtin as the shell would: options scanned from argv + 1.
outcome run(int (*builtin)(int, char**), std::vector<const char*> args) {
    // The builtin expects a writable, null-terminated argv with its own name first. The terminator
    // is not counted in the argc passed below.
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    start_builtin_options(argv.data() + 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The status starts at -1 and keeps that value only when the builtin throws before returning.
    outcome result{-1, "", ""};
    try {
        result.status = builtin(static_cast<int>(args.size()), argv.data());
    } catch (const shell_exception&) {
        // A throw can leave the interrupt count raised, and the next run should start from zero.
        interrupt_suppress_count = 0;
    }
    // Output still waiting in the stdio buffer belongs to this run, so it is flushed before the
    // capture is read.
    fflush(stdout);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// The marker text keeps an unset variable apart from one that is set but empty, which gives "".
std::string value(const char* name) {
    const char* v = variable_value(name);
    return v != nullptr ? v : "(unset)";
}

class Variables : public testing::Test {
protected:
    void SetUp() override {
        init_variables(false);
        shell_name = "sh";
        command_name = nullptr;
        // Option flags are global and not part of the variable table, so one left on by an earlier
        // test, such as allexport, has to be cleared here.
        for (char& f : option_flags) f = 0;
        // The empty list is static so that it stays valid after SetUp returns.
        static char* none[] = {nullptr};
        set_positional(none);
    }
    void TearDown() override { release_variables(); }
};

TEST_F(Variables, BuiltInsAndTheEnvironment) {
    EXPECT_EQ(value("IFS"), " \t\n");
    EXPECT_EQ(value("PS1"), "$ ");
    EXPECT_EQ(value("OPTIND"), "1");
    EXPECT_EQ(value("MAIL"), "(unset)");
    // This covers a name that must be ignored, two plain imports and an entry without "=", which
    // adds nothing to the exported count below.
    const char* env[] = {"IFS=x", "HOME=/root", "NOEQUALS", "PATH=/bin", nullptr};
    import_environment(const_cast<char**>(env));
    EXPECT_EQ(value("IFS"), " \t\n");   // never taken from the caller
    EXPECT_EQ(value("HOME"), "/root");
    EXPECT_STREQ(path_value(), "/bin");
    EXPECT_NE(value("PPID"), "(unset)");
    // Stack memory used for the exported list goes back when the mark ends; the entries are copied
    // into strings first.
    stack_mark_scope mark;
    std::vector<std::string> exported;
    for (char** e = exported_environment(); *e != nullptr; ++e) exported.emplace_back(*e);
    EXPECT_EQ(exported.size(), 2u);   // HOME and PATH; PPID is not exported
    unset_variable("PATH");
    EXPECT_STREQ(path_value(), "");
    EXPECT_NE(find_variable("PATH"), nullptr);   // built-in records stay
    release_variables();
    // Initialising with true selects the "# " prompt in place of "$ ". The old table is released
    // first, and TearDown releases this one.
    init_variables(true);
    EXPECT_EQ(value("PS1"), "# ");
}

TEST_F(Variables, ReadonlyExportAndUnset) {
    // One function serves both commands and tells them apart by argv[0].
    EXPECT_EQ(run(export_builtin, {"readonly", "x=1"}).status, 0);
    // The lambda captures nothing, so it converts to a builtin's function pointer. That lets run
    // catch the error raised by assign; the arguments are not used.
    outcome assigned = run([](int, char**) { assign("x=2", 0); return 0; }, {"x"});
    EXPECT_EQ(assigned.status, -1);
    EXPECT_EQ(assigned.err, "sh: x: is read only\n");
    EXPECT_EQ(value("x"), "1");
    // Unsetting a readonly variable fails through its status alone, without a message.
    EXPECT_EQ(run(unset_builtin, {"unset", "x"}).status, 1);
    EXPECT_EQ(run(unset_builtin, {"unset", "x"}).err, "");

    run(export_builtin, {"export", "e=a'b", "lone"});
    outcome listed = run(export_builtin, {"export"});
    // A single quote inside a value closes the quotes, appears in double quotes and opens them
    // again. A name without a value is listed without "=".
    EXPECT_EQ(listed.out, "export e='a'\"'\"'b'\nexport lone\n");
    EXPECT_EQ(run(export_builtin, {"export", "-p"}).out, listed.out);
    EXPECT_EQ(run(export_builtin, {"export", "1x=2"}).err, "sh: 1x: bad variable name\n");
    EXPECT_EQ(run(unset_builtin, {"unset", "e", "never_set"}).status, 0);
    EXPECT_EQ(value("e"), "(unset)");

    option_flags[opt_allexport] = 1;
    set_variable("auto", "1", 0);
    // The variable was set with no flags of its own, so the export flag can only come from
    // allexport.
    EXPECT_EQ(find_variable("auto")->flags & var_export, var_export);
}

TEST_F(Variables, SetListsSortedAndScansOptions) {
    set_variable("zz", "last", 0);
    set_variable("aa", "it's", 0);
    std::string listing = run(set_builtin, {"set"}).out;
    EXPECT_NE(listing.find("IFS=' \t\n'\n"), std::string::npos);
    size_t aa = listing.find("aa='it'\"'\"'s'\n"), zz = listing.find("zz='last'\n");
    ASSERT_NE(aa, std::string::npos);
    EXPECT_LT(aa, zz);
    // Unset built-in variables still have records, but the listing leaves them out.
    EXPECT_EQ(listing.find("MAIL"), std::string::npos);

    // Options apply from left to right: "-eu" turns on both, "+e" turns errexit off again, and
    // what follows "--" becomes the positional parameters.
    EXPECT_EQ(run(set_builtin, {"set", "-eu", "+e", "--", "a", "b"}).status, 0);
    EXPECT_FALSE(option_on(opt_errexit));
    EXPECT_TRUE(option_on(opt_nounset));
    EXPECT_EQ(positional.count, 2);
    char letters[16];
    EXPECT_STREQ(option_letters(letters), "u");
    // Options without operands leave the positional parameters alone, while a bare "--" further
    // down clears them.
    run(set_builtin, {"set", "-x"});
    EXPECT_EQ(positional.count, 2);
    // A lone "-" turns off xtrace and verbose together, including the -v given just before it.
    run(set_builtin, {"set", "-v", "-"});
    EXPECT_FALSE(option_on(opt_xtrace));
    EXPECT_FALSE(option_on(opt_verbose));
    run(set_builtin, {"set", "--"});
    EXPECT_EQ(positional.count, 0);

    outcome shown = run(set_builtin, {"set", "-o"});
    // A result of 0 from rfind with position 0 means that the output starts with this text.
    EXPECT_EQ(shown.out.rfind("Current option settings\nerrexit         off\n", 0), 0u);
    EXPECT_NE(shown.out.find("\nnounset         on\nvi              off\n"), std::string::npos);
    run(set_builtin, {"set", "-o", "vi", "-o", "noglob"});
    // Asking for vi is accepted but leaves it off, and the noglob after it still takes effect.
    EXPECT_FALSE(option_on(opt_vi));
    EXPECT_TRUE(option_on(opt_noglob));
    EXPECT_EQ(run(set_builtin, {"set", "-o", "bogus"}).err, "sh: illegal option -o bogus\n");
    EXPECT_EQ(run(set_builtin, {"set", "-c"}).err, "sh: illegal option -c\n");

    // The scan goes through "-ec", "--login" and "-o xtrace" and stops at the first word that is
    // no option. Unlike set just above, it accepts -c and records it in scan.
    const char* command_line[] = {"-ec", "--login", "-o", "xtrace", "script", nullptr};
    shell_option_scan scan{};
    char** rest = scan_shell_options(const_cast<char**>(command_line), true, &scan);
    EXPECT_TRUE(scan.command_string);
    EXPECT_TRUE(scan.login);
    EXPECT_TRUE(option_on(opt_errexit) && option_on(opt_xtrace));
    EXPECT_STREQ(*rest, "script");
}

TEST_F(Variables, ShiftAndOptindCheckTheirNumbers) {
    run(set_builtin, {"set", "--", "a", "b"});
    EXPECT_EQ(run(shift_builtin, {"shift", "3"}).err, "sh: can't shift that many\n");
    for (const char* bad : {"1x", "-1", ""}) {
        EXPECT_EQ(run(shift_builtin, {"shift", bad}).err,
                  std::string("sh: Illegal number: ") + bad + "\n");
    }
    // The failed shifts above changed nothing, so one step still leads from a to b.
    EXPECT_EQ(run(shift_builtin, {"shift"}).status, 0);
    EXPECT_STREQ(positional.values[0], "b");
    EXPECT_EQ(run(shift_builtin, {"shift", "1"}).status, 0);
    EXPECT_EQ(positional.count, 0);
    outcome bad = run([](int, char**) { assign("OPTIND=abc", 0); return 0; }, {"x"});
    EXPECT_EQ(bad.err, "sh: Illegal number: abc\n");
    // The bad number is rejected before it is stored, so OPTIND keeps its value.
    EXPECT_EQ(value("OPTIND"), "1");
}

TEST_F(Variables, GetoptsWalksTheOptions) {
    // x takes an argument, so OPTIND jumps from 3 to 5 past "-x arg". The fourth call finds
    // "rest", returns 1 and sets opt to "?", while OPTARG keeps its last value.
    run(set_builtin, {"set", "--", "-a", "-b", "-x", "arg", "rest"});
    struct step {
        int status;
        const char* opt;
        const char* optind;
        const char* optarg;
    } steps[] = {
        {0, "a", "2", ""}, {0, "b", "3", ""}, {0, "x", "5", "arg"}, {1, "?", "5", "arg"},
    };
    for (const step& s : steps) {
        outcome r = run(getopts_builtin, {"getopts", "abx:", "opt"});
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(value("opt"), s.opt);
        EXPECT_EQ(value("OPTIND"), s.optind);
        EXPECT_EQ(value("OPTARG"), s.optarg);
    }
    // Letters grouped in one word, an argument taken from the next word,
    // an unknown letter, a missing argument.
    assign("OPTIND=1", 0);
    // Words after the variable name are scanned in place of the positional parameters. The calls
    // yield a, then b with "-z" as its argument although that looks like an option, then -q, then
    // the final -b with nothing after it.
    std::vector<const char*> args = {"getopts", "ab:", "o", "-ab", "-z", "-q", "-b"};
    run(getopts_builtin, args);
    EXPECT_EQ(value("o"), "a");
    run(getopts_builtin, args);
    EXPECT_EQ(value("o"), "b");
    EXPECT_EQ(value("OPTARG"), "-z");
    outcome r = run(getopts_builtin, args);
    // An unknown letter still returns 0, because a nonzero status tells the calling loop that the
    // options are finished.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(value("o"), "?");
    EXPECT_EQ(r.err, "Illegal option -q\n");
    EXPECT_EQ(value("OPTARG"), "(unset)");
    r = run(getopts_builtin, args);
    EXPECT_EQ(value("o"), "?");
    EXPECT_EQ(r.err, "No arg for -b option\n");
    EXPECT_EQ(run(getopts_builtin, args).status, 1);
    assign("OPTIND=1", 0);
    // A leading ":" in the option string silences the messages: OPTARG then holds the offending
    // letter, and a missing argument is reported as ":" instead of "?".
    std::vector<const char*> silent = {"getopts", ":b:", "o", "-z", "-b"};
    run(getopts_builtin, silent);
    EXPECT_EQ(value("o"), "?");
    EXPECT_EQ(value("OPTARG"), "z");
    run(getopts_builtin, silent);
    EXPECT_EQ(value("o"), ":");
    EXPECT_EQ(value("OPTARG"), "b");
    EXPECT_EQ(run(getopts_builtin, {"getopts", "a"}).err,
              "sh: usage: getopts optstring var [arg]\n");
}

TEST_F(Variables, LocalsAreUndoneNewestFirst) {
    set_variable("outer", "1", 0);
    local_save* saved = local_variables;
    // Starting from an empty list means that undo_locals below touches only what this test made
    // local; the saved list is put back afterwards.
    local_variables = nullptr;
    // The "-" makes the options local too, which is why the errexit set next is off again at the
    // end.
    run(local_builtin, {"local", "outer=2", "fresh=3", "-", "unvalued"});
    run(set_builtin, {"set", "-e"});
    assign("outer=4", 0);
    assign("unvalued=5", 0);
    EXPECT_EQ(value("outer"), "4");
    undo_locals(local_variables);
    local_variables = saved;
    EXPECT_EQ(value("outer"), "1");
    // Names that did not exist before are removed completely, even "unvalued", which was assigned
    // after being made local.
    EXPECT_EQ(find_variable("fresh"), nullptr);
    EXPECT_EQ(find_variable("unvalued"), nullptr);
    EXPECT_FALSE(option_on(opt_errexit));
}

}  // namespace
