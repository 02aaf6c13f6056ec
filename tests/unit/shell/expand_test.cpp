// Word expansion on words written directly in the parser's internal
// encoding, with the variable table behind it.  Command substitution needs
// a running shell and is tested through the applet.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/errors.h"
#include "shell/expand.h"
#include "shell/memory.h"
#include "shell/options.h"
#include "shell/var.h"

namespace {

// Marker bytes inside a word: esc makes the next character literal, quote opens and closes a
// quoted stretch, and end_var closes an expansion that has an operand.
const std::string esc = "\x81", quote = "\x88", end_var = "\x83";

// A parameter expansion: ctl_variable, type byte, name, "=" (operand follows).
std::string var(int type, const char* name) {
    return std::string("\x82") + static_cast<char>(type) + name + "=";
}
// As the tests below use them, the types are 1 plain value, 2 default, 3 alternative, 4 error if
// unset, 5 assign, 6 and 7 shortest and longest suffix trim, 8 and 9 the same for prefixes, and 10
// length. Types other than 1 take an operand, even an empty one, and need the end marker.
std::string var(int type, const char* name, const std::string& operand) {
    return var(type, name) + operand + end_var;
}
// The byte after the start marker tells whether the expansion is quoted: a blank here means
// unquoted, a double quote means quoted.
std::string arith(const std::string& text) {
    return std::string("\x86 ") + text + "\x87";
}
// Flags to be or-ed into the type byte. The colon flag makes an empty value count as unset.
constexpr int quoted = var_type_quoted, colon = var_type_colon;

// Runs one encoded word through the expander and returns its fields. The results are copied into
// strings of their own before the mark goes out of scope, so nothing returned depends on the field
// list.
std::vector<std::string> expand(const std::string& text, int modes = expand_full | expand_tilde) {
    stack_mark_scope mark;
    // The word holds a plain char pointer, so it gets a writable, terminated copy instead of the
    // caller's text.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    word_node word{};
    word.kind = node_kind::word;
    word.text = copy.data();
    field_list fields;
    init_field_list(&fields);
    expand_word(&word, &fields, modes);
    std::vector<std::string> result;
    for (field* f = fields.head; f != nullptr; f = f->next) result.emplace_back(f->text);
    return result;
}

// The shell error an expansion raises, as written to standard error.
std::string expansion_error(const std::string& text) {
    // Capture has to end with GetCapturedStderr on both paths, since GoogleTest allows one stderr
    // capture at a time.
    testing::internal::CaptureStderr();
    bool raised = false;
    try {
        expand(text);
    } catch (const shell_exception& e) {
        // Only the ordinary shell error counts as raised; another kind of shell exception reports
        // "(no error)".
        raised = e.kind == exc_error;
    }
    // The count is global, and an exception can skip the code that would lower it again. Clearing
    // it keeps one expected failure from affecting later expansions.
    interrupt_suppress_count = 0;
    std::string message = testing::internal::GetCapturedStderr();
    return raised ? message : "(no error)";
}

// Variables, positional parameters and options are global to the shell code, so every test starts
// by setting them to a known state.
class Expansion : public testing::Test {
protected:
    void SetUp() override {
        init_variables(false);
        shell_name = "sh";
        command_name = nullptr;
        static char* none[] = {nullptr};
        set_positional(none);
        // Clears whatever the initialisation may have put into the names the tests expect to find
        // unset.
        for (const char* name : {"x", "v", "HOME", "IFS"}) unset_variable(name);
        set_variable("IFS", " \t\n", 0);
        // Some tests switch these options on and leave them so; the reset here undoes that.
        option_flags[opt_nounset] = 0;
        option_flags[opt_noglob] = 0;
    }
    void TearDown() override { release_variables(); }
    // Adds the null that ends the list. The vector dies on return, so set_positional has to keep
    // its own copy of the array.
    void parameters(std::vector<const char*> values) {
        values.push_back(nullptr);
        set_positional(const_cast<char**>(values.data()));
    }
};

using fields = std::vector<std::string>;

TEST_F(Expansion, FieldSplittingFollowsIfs) {
    set_variable("v", "  a  b ", 0);
    EXPECT_EQ(expand(var(1, "v")), (fields{"a", "b"}));
    EXPECT_EQ(expand(quote + var(1 | quoted, "v") + quote), (fields{"  a  b "}));
    // An unset IFS splits like the default one, while an empty IFS, further down, turns splitting
    // off.
    unset_variable("IFS");
    EXPECT_EQ(expand(var(1, "v")), (fields{"a", "b"}));
    set_variable("IFS", ":", 0);
    set_variable("v", "a::b", 0);
    EXPECT_EQ(expand(var(1, "v")), (fields{"a", "", "b"}));
    set_variable("v", ":a:", 0);
    // A non-blank separator ends a field. The leading colon therefore ends an empty one, and the
    // trailing colon only ends "a" without starting another.
    EXPECT_EQ(expand(var(1, "v")), (fields{"", "a"}));
    set_variable("IFS", "", 0);
    set_variable("v", "a b", 0);
    EXPECT_EQ(expand(var(1, "v")), (fields{"a b"}));
    // White space around one non-white separator makes one break.
    set_variable("IFS", " :", 0);
    set_variable("v", "a : b  c", 0);
    EXPECT_EQ(expand(var(1, "v")), (fields{"a", "b", "c"}));
    // Literal text joins the fields next to it; an empty unquoted value vanishes.
    set_variable("IFS", " ", 0);
    set_variable("v", " a ", 0);
    EXPECT_EQ(expand("x" + var(1, "v") + "y"), (fields{"x", "a", "y"}));
    set_variable("v", "", 0);
    EXPECT_EQ(expand(var(1, "v")), fields{});
    // The empty pair of quotes keeps one empty field where the value alone would leave none.
    EXPECT_EQ(expand(var(1, "v") + quote + quote), fields{""});
}

TEST_F(Expansion, AllParametersQuotedAndUnquoted) {
    std::string at = quote + var(1 | quoted, "@") + quote;
    std::string star = quote + var(1 | quoted, "*") + quote;
    // With no parameters the quoted "$@" yields no field at all, but "$*" yields one empty field.
    EXPECT_EQ(expand(at), fields{});
    EXPECT_EQ(expand(star), fields{""});
    parameters({"a b", ""});
    EXPECT_EQ(expand(at), (fields{"a b", ""}));
    // "$*" joins with the first character of IFS, so the empty second parameter leaves a trailing
    // blank.
    EXPECT_EQ(expand(star), (fields{"a b "}));
    EXPECT_EQ(expand(var(1, "@")), (fields{"a", "b"}));
    parameters({"1", "2"});
    // Text around a quoted $@ sticks to the first and the last parameter, and the break between
    // them stays.
    EXPECT_EQ(expand(quote + "x" + var(1 | quoted, "@") + "y" + quote), (fields{"x1", "2y"}));
    set_variable("IFS", ":", 0);
    EXPECT_EQ(expand(star), (fields{"1:2"}));
    // The length is that of the joined text "1:2", separator included.
    EXPECT_EQ(expand(var(10, "@", "")), (fields{"3"}));
    EXPECT_EQ(expand(var(1, "#")), (fields{"2"}));
    // Under an empty IFS an unquoted $@ or $* is not split, but each
    // parameter stays a field; empty ones vanish.
    set_variable("IFS", "", 0);
    parameters({"a b", "", "c"});
    EXPECT_EQ(expand(var(1, "*")), (fields{"a b", "c"}));
    EXPECT_EQ(expand("x" + var(1, "@") + "y"), (fields{"xa b", "cy"}));
    // With an empty IFS there is nothing to join with, so "a b", "" and "c" run together.
    EXPECT_EQ(expand(star), (fields{"a bc"}));
    EXPECT_EQ(expand(at), (fields{"a b", "", "c"}));
    set_variable("IFS", " ", 0);
    parameters({"a", "b", "c", "d", "e", "f", "g", "h", "i", "tenth"});
    // The number is read with both digits, not as $1 followed by 0.
    EXPECT_EQ(expand(var(1, "10")), (fields{"tenth"}));
    EXPECT_EQ(expand(var(1, "11")), fields{});
}

TEST_F(Expansion, DefaultAssignAndAlternativeForms) {
    set_variable("x", "", 0);
    EXPECT_EQ(expand(var(2 | colon, "x", "word")), (fields{"word"}));
    // x is set though empty, so without the colon the default is not used, and the empty unquoted
    // value leaves no field.
    EXPECT_EQ(expand(var(2, "x", "word")), fields{});
    EXPECT_EQ(expand(quote + var(2 | quoted, "x", "word") + quote), fields{""});
    EXPECT_EQ(expand(var(3, "x", "alt")), (fields{"alt"}));
    EXPECT_EQ(expand(var(3 | colon, "x", "alt")), fields{});
    EXPECT_EQ(expand(var(3, "nothing", "alt")), fields{});
    // The unquoted word of ${x:-...} is split; a quoted one is not.
    EXPECT_EQ(expand(var(2 | colon, "x", "a b")), (fields{"a", "b"}));
    EXPECT_EQ(expand(quote + var(2 | colon | quoted, "x", "a b") + quote), (fields{"a b"}));
    // The fields returned are split, but the variable receives the word unsplit, as the check of
    // its value shows.
    EXPECT_EQ(expand(var(5 | colon, "x", "v w")), (fields{"v", "w"}));
    const char* value = variable_value("x");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "v w");
    // x now has a value, so the new word is ignored.
    EXPECT_EQ(expand(var(5, "x", "other")), (fields{"v", "w"}));
    // A positional parameter cannot be assigned this way, so the form fails instead of storing.
    EXPECT_EQ(expansion_error(var(5, "1", "v")), "sh: 1: bad variable name\n");
}

TEST_F(Expansion, ParameterErrors) {
    // x is unset by SetUp. An empty operand selects the built-in message, whose wording depends on
    // the colon flag.
    EXPECT_EQ(expansion_error(var(4, "x", "")), "sh: x: parameter not set\n");
    EXPECT_EQ(expansion_error(var(4 | colon, "x", "")), "sh: x: parameter not set or null\n");
    EXPECT_EQ(expansion_error(var(4, "x", "custom text")), "sh: x: custom text\n");
    set_variable("x", "", 0);
    EXPECT_EQ(expand(var(4, "x", "")), fields{});
    EXPECT_EQ(expansion_error(var(4 | colon, "x", "")), "sh: x: parameter not set or null\n");
    EXPECT_EQ(expand(var(10, "nothing", "")), (fields{"0"}));
    // From here an unset name is an error, even when just its length is asked for. Forms that
    // supply a default, and "$@" without parameters, stay exempt.
    option_flags[opt_nounset] = 1;
    EXPECT_EQ(expansion_error(var(10, "nothing", "")), "sh: nothing: parameter not set\n");
    EXPECT_EQ(expansion_error(var(1, "nothing")), "sh: nothing: parameter not set\n");
    EXPECT_EQ(expansion_error(var(1, "3")), "sh: 3: parameter not set\n");
    EXPECT_EQ(expand(var(2, "nothing", "ok")), (fields{"ok"}));
    EXPECT_EQ(expand(quote + var(1 | quoted, "@") + quote), fields{});
}

TEST_F(Expansion, NestedOperandsAreBounded) {
    auto nested = [](int depth) {
        std::string word = "end";
        // Builds from the inside out. x is unset, so each level falls through to its operand and
        // the innermost "end" is the result.
        for (int i = 0; i < depth; ++i) word = var(2 | colon, "x", word);
        return word;
    };
    EXPECT_EQ(expand(nested(500)), (fields{"end"}));
    // The depth limit lies somewhere between 500 and 5000 levels, and reaching it is an ordinary
    // shell error.
    EXPECT_EQ(expansion_error(nested(5000)), "sh: expansion nested too deeply\n");
}

TEST_F(Expansion, TrimsMatchShortestOrLongest) {
    set_variable("x", "/a/b/c.tar.gz", 0);
    struct {
        int type;
        std::string pattern;
        const char* result;
    } cases[] = {
        {6, ".*", "/a/b/c.tar"},
        {7, ".*", "/a/b/c"},
        {8, "*/", "a/b/c.tar.gz"},
        {9, "*/", "c.tar.gz"},
        {9, "nomatch", "/a/b/c.tar.gz"},
        {7, "/*", ""},
        {8, "", "/a/b/c.tar.gz"},
        {6, "[gz]", "/a/b/c.tar.g"},
        {8, "?a", "/b/c.tar.gz"},
    };
    for (const auto& c : cases) {
        // Quoting the expansion keeps the result one field, even when the trim removes everything,
        // and keeps it from being globbed.
        fields got = expand(quote + var(c.type | quoted, "x", c.pattern) + quote);
        EXPECT_EQ(got, fields{c.result}) << c.type << " " << c.pattern;
    }
    // Quoted pattern characters match themselves.
    set_variable("x", "*star", 0);
    // The escaped star is literal, so it removes the star of "*star" but nothing from "zstar".
    EXPECT_EQ(expand(var(8, "x", quote + esc + "*" + quote)), (fields{"star"}));
    set_variable("x", "zstar", 0);
    EXPECT_EQ(expand(var(8, "x", quote + esc + "*" + quote)), (fields{"zstar"}));
    // A pattern from a variable is a pattern.
    set_variable("p", "z*", 0);
    EXPECT_EQ(expand(var(9, "x", var(1, "p"))), fields{});
    // The undefined variable expands to nothing without an error; the message comes from the
    // expansion inside the trim pattern.
    EXPECT_EQ(expansion_error(var(1, "undefined") + var(8, "x", var(4, "q", ""))),
              "sh: q: parameter not set\n");
}

TEST_F(Expansion, TildeAndAssignments) {
    set_variable("HOME", "/home/op", 0);
    EXPECT_EQ(expand("~"), (fields{"/home/op"}));
    EXPECT_EQ(expand("~/bin"), (fields{"/home/op/bin"}));
    EXPECT_EQ(expand(quote + esc + "~" + quote), (fields{"~"}));
    EXPECT_EQ(expand("a~"), (fields{"a~"}));
    // Depends on the system's user database giving /root as the home of root.
    EXPECT_EQ(expand("~root/x"), (fields{"/root/x"}));
    EXPECT_EQ(expand("~no_such_user_here"), (fields{"~no_such_user_here"}));
    // In this mode a tilde is expanded after the first equals sign and after a colon. A second
    // equals sign does not count, as the next check shows.
    EXPECT_EQ(expand("x=~:~/b", expand_assignment_tilde), (fields{"x=/home/op:/home/op/b"}));
    EXPECT_EQ(expand("x=a=~", expand_assignment_tilde), (fields{"x=a=~"}));
    // Assignments neither split nor glob.
    set_variable("v", "a  *", 0);
    EXPECT_EQ(expand("x=" + var(1, "v"), expand_assignment_tilde), (fields{"x=a  *"}));
    unset_variable("HOME");
    // Without HOME there is nothing to substitute, so the tilde stays.
    EXPECT_EQ(expand("~"), (fields{"~"}));
}

TEST_F(Expansion, ArithmeticResultsAreSplitLikeValues) {
    EXPECT_EQ(expand(arith(" 1 + 2 ")), (fields{"3"}));
    set_variable("n", "6", 0);
    // The variable is replaced first, so the arithmetic sees the text "6 * 7".
    EXPECT_EQ(expand(arith(var(1 | quoted, "n") + " * 7")), (fields{"42"}));
    // The first expansion stores 7 in n and yields 7, the second reads it back, and the two join
    // to "77".
    EXPECT_EQ(expand(arith("n += 1") + arith("n")), (fields{"77"}));
    set_variable("IFS", "4", 0);
    // The 4 acts as separator in the computed number, which breaks 1040 into 10 and 0.
    EXPECT_EQ(expand(arith("1040")), (fields{"10", "0"}));
    EXPECT_EQ(expand(quote + "\x86\"1040\x87" + quote), (fields{"1040"}));
    EXPECT_EQ(expansion_error(arith("1 / 0")), "sh: divide by zero\n");
    EXPECT_EQ(expansion_error(arith("1 +")), "sh: syntax error: 1 +\n");
}

// Adds a temporary directory with a known set of files and makes it the working directory, since
// most patterns below are relative.
class Globbing : public Expansion {
protected:
    void SetUp() override {
        Expansion::SetUp();
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/kx-glob-XXXXXX";
        dir_ = mkdtemp(pattern);
        for (const char* name : {"a.txt", "b.txt", ".hidden", "sub/x", "sub/y.c", "other/x"}) {
            std::string path = dir_ + "/" + name;
            std::string parent = path.substr(0, path.rfind('/'));
            // Called for each file; when the directory is already there, the call fails and
            // changes nothing.
            mkdir(parent.c_str(), 0755);
            close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        }
        getcwd(old_, sizeof old_);
        // Stops the setup if the directory cannot be entered, as the patterns would otherwise run
        // against some other one.
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before it is removed.
        chdir(old_);
        std::string command = "rm -rf " + dir_;
        system(command.c_str());
        Expansion::TearDown();
    }
    std::string dir_;
    char old_[4096];
};

TEST_F(Globbing, PatternsMatchSortedNamesOrStayLiteral) {
    // Names with a leading dot are left out unless the pattern itself starts with one.
    EXPECT_EQ(expand("*"), (fields{"a.txt", "b.txt", "other", "sub"}));
    EXPECT_EQ(expand(".*"), (fields{".", "..", ".hidden"}));
    EXPECT_EQ(expand("*.txt"), (fields{"a.txt", "b.txt"}));
    EXPECT_EQ(expand("[ab].txt"), (fields{"a.txt", "b.txt"}));
    EXPECT_EQ(expand("[!a].txt"), (fields{"b.txt"}));
    EXPECT_EQ(expand("*/x"), (fields{"other/x", "sub/x"}));
    EXPECT_EQ(expand("s*/*.c"), (fields{"sub/y.c"}));
    // A trailing slash restricts the matches to directories and is kept in the results.
    EXPECT_EQ(expand("*/"), (fields{"other/", "sub/"}));
    EXPECT_EQ(expand(dir_ + "/s?b/x"), (fields{dir_ + "/sub/x"}));
    EXPECT_EQ(expand("*.none"), (fields{"*.none"}));
    // A bracket that is never closed is an ordinary character.
    EXPECT_EQ(expand("[ab.txt"), (fields{"[ab.txt"}));
    EXPECT_EQ(expand("*/nothing"), (fields{"*/nothing"}));
    // Quoted pattern characters are literal; a value's are not.
    EXPECT_EQ(expand(esc + "*"), (fields{"*"}));
    EXPECT_EQ(expand(quote + esc + "*" + quote + ".txt"), (fields{"*.txt"}));
    set_variable("v", "*.txt", 0);
    EXPECT_EQ(expand(var(1, "v")), (fields{"a.txt", "b.txt"}));
    EXPECT_EQ(expand(quote + var(1 | quoted, "v") + quote), (fields{"*.txt"}));
    option_flags[opt_noglob] = 1;
    EXPECT_EQ(expand("*"), (fields{"*"}));
}

// Matches a whole string instead of file names, so a star also covers a slash or a leading dot,
// which it does not do in globbing.
TEST_F(Expansion, CasePatterns) {
    auto matches = [](const std::string& pattern, const char* subject) {
        std::vector<char> copy(pattern.begin(), pattern.end());
        copy.push_back('\0');
        word_node word{};
        word.kind = node_kind::word;
        word.text = copy.data();
        return case_pattern_matches(&word, subject);
    };
    EXPECT_TRUE(matches("*", "a/b"));
    EXPECT_TRUE(matches("*", ".x"));
    EXPECT_TRUE(matches("a?c", "abc"));
    EXPECT_FALSE(matches(esc + "*", "abc"));
    EXPECT_TRUE(matches(esc + "*", "*"));
    EXPECT_TRUE(matches(quote + "a" + esc + "?" + quote, "a?"));
    set_variable("p", "x*", 0);
    // A pattern taken from a variable stays active when unquoted; quoting it makes its star
    // literal.
    EXPECT_TRUE(matches(var(1, "p"), "xyz"));
    EXPECT_FALSE(matches(quote + var(1 | quoted, "p") + quote, "xyz"));
}

}  // namespace
