// The option language: option strings, rule strings and argument vectors.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/applets.h"
#include "core/option_bits.h"
#include "core/options.h"

namespace {

using ::testing::ExitedWithCode;

// Bit of each listed letter, numbered as in the option string.
uint32_t bits(const char* options, const char* letters) {
    std::vector<char> order;
    const char* p = options;
    // The leading '+' or '-' sets the scanning mode and is no letter, so skipping it keeps the
    // first letter at bit 0: "+ab:c" numbers a, b, c as 0, 1, 2.
    if (*p == '+' || *p == '-') ++p;
    // Colons mark arguments and take no number: in "ab:c" the letter c has bit 2, so its mask is
    // 4.
    for (; *p; ++p)
        if (*p != ':') order.push_back(*p);
    uint32_t mask = 0;
    // A letter that is absent from the option string, or stands past the 32nd, adds nothing; the
    // bound also keeps the shift below the width of uint32_t.
    for (const char* l = letters; *l; ++l)
        for (size_t i = 0; i < order.size() && i < 32; ++i)
            if (order[i] == *l) mask |= 1u << i;
    return mask;
}

// One row of the table. With usage set, the parser ends the process, so the expected results are
// not looked at, but the sizes of texts and counters still decide which slots are offered.
struct option_case {
    const char* name;
    const char* options;
    const char* rules;                  // null: none
    std::vector<const char*> args;      // after argument 0
    bool usage;                         // a usage failure is expected
    const char* mask_letters;
    // The size counts as well as the contents: one char* slot is passed per element, in the order
    // of the letters in the option string, so an absent argument still needs its "".
    std::vector<const char*> texts;     // text slots afterwards ("" for null)
    // Handed over after the last text slot; {0, 1} in a tar row means no t and one v.
    std::vector<int> counters;          // counter slots afterwards
    std::vector<const char*> operands;  // argv from optind on
};

// The arrays bound what a row may ask for: four texts and two counters, six slots in all.
struct parsed {
    uint32_t mask;
    char* texts[4];
    int counters[2];
    std::vector<std::string> operands;
};

// Runs the parser with four text slots and two counters offered in order
// (the parser takes only as many as the strings ask for).
parsed run_case(const option_case& c, std::vector<char*>& argv) {
    argv.clear();
    argv.push_back(const_cast<char*>("prog"));
    for (const char* a : c.args) argv.push_back(const_cast<char*>(a));
    // The operand loop below and the clean-up in TableOfCases rely on argv ending with a null.
    argv.push_back(nullptr);
    // Zeroed, so a slot the parser leaves alone reads as null or 0, which is what rows with "" and
    // 0 expect.
    parsed out{};
    size_t n_texts = c.texts.size();
    void* slots[6];
    size_t k = 0;
    // Texts and counters are packed without a gap. A tar row with three texts and two counters
    // fills slots 0 to 2 and 3 to 4, and slot 5 is null.
    for (size_t i = 0; i < n_texts; ++i) slots[k++] = &out.texts[i];
    for (size_t i = 0; i < c.counters.size(); ++i) slots[k++] = &out.counters[i];
    while (k < 6) slots[k++] = nullptr;
    out.mask = parse_command_options(argv.data(), c.options, c.rules, slots[0], slots[1],
                                     slots[2], slots[3], slots[4], slots[5]);
    // The parser leaves optind at the first operand. For op1 -a op2 -c the vector has become prog
    // -a -c op1 op2, so the copy starts at index 3.
    for (int i = optind; argv[i]; ++i) out.operands.push_back(argv[i]);
    return out;
}

// tt and vv ask for counters, X:: and T:: for lists; c:t:x demands one of the three and the last
// three groups forbid combining them. No row gives -X or -T, so those list slots stay null and can
// be checked like texts.
const char tar_rules[] = "--:tt:vv:?:X::T::c:t:x:c--tx:t--cx:x--ct";
// Implied letters show up in the mask too. In "pdRfilsarPHL" a is bit 7, and -a brings p, d and R
// along: 128 + 1 + 2 + 4 = 135.
const char cp_rules[] = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
// 26 small letters and 7 capitals: F is the 32nd with bit 31, and G is the first one without a
// bit.
constexpr char letters33[] = "abcdefghijklmnopqrstuvwxyzABCDEFG";

// A rule that switches letters off acts in the order given: with "fi" and f-i:i-f, -fi first sets
// bit 0, then i clears it and sets bit 1, leaving 2, while -if leaves 1.
const std::vector<option_case> cases = {
    // Plain scanning, arguments, permutation.
    {"flags and argument", "ab:c", nullptr, {"-a", "-b", "x", "op"}, false, "ab", {"x"}, {},
     {"op"}},
    {"cluster with argument", "ab:c", nullptr, {"-cbx"}, false, "bc", {"x"}, {}, {}},
    {"last argument wins", "ab:c", nullptr, {"-b", "x", "-b", "y"}, false, "b", {"y"}, {}, {}},
    {"operands are permuted", "ab:c", nullptr, {"op1", "-a", "op2", "-c"}, false, "ac", {""}, {},
     {"op1", "op2"}},
    {"plus stops at the first operand", "+ab:c", nullptr, {"-a", "op", "-c"}, false, "a", {""},
     {}, {"op", "-c"}},
    {"double dash ends options", "ab:c", nullptr, {"-a", "--", "-c"}, false, "a", {""}, {},
     {"-c"}},
    {"optional argument attached", "I::x", nullptr, {"-Iseconds", "-x"}, false, "Ix",
     {"seconds"}, {}, {}},
    {"optional argument absent", "I::x", nullptr, {"-I", "seconds"}, false, "I", {""}, {},
     {"seconds"}},
    {"unknown option", "ab:c", nullptr, {"-z"}, true, "", {""}, {}, {}},
    {"missing argument", "ab:c", nullptr, {"-b"}, true, "", {""}, {}, {}},
    // Operand counts.
    {"=1 with none", "a", "=1", {}, true, "", {}, {}, {}},
    {"=1 with two", "a", "=1", {"x", "y"}, true, "", {}, {}, {}},
    {"=1 with one", "a", "=1", {"-a", "x"}, false, "a", {}, {}, {"x"}},
    {"-2 with one", "a", "-2", {"x"}, true, "", {}, {}, {}},
    {"?1 with two", "a", "?1", {"x", "y"}, true, "", {}, {}, {}},
    {"?1 with one", "a", "?1", {"x"}, false, "", {}, {}, {"x"}},
    // Switching on, off, toggling, conflicts.
    {"f-i:i-f gives the last: i", "fi", "f-i:i-f", {"-fi"}, false, "i", {}, {}, {}},
    {"f-i:i-f gives the last: f", "fi", "f-i:i-f", {"-if"}, false, "f", {}, {}, {}},
    {"x-x toggles twice", "x", "x-x", {"-x", "-x"}, false, "", {}, {}, {}},
    {"x-x toggles once", "x", "x-x", {"-x"}, false, "x", {}, {}, {}},
    {"q then v excluded", "qv", "=1:q--v:v--q", {"-q", "-v", "h"}, true, "", {}, {}, {}},
    {"v then q excluded", "qv", "=1:q--v:v--q", {"-vq", "h"}, true, "", {}, {}, {}},
    {"q alone", "qv", "=1:q--v:v--q", {"-q", "h"}, false, "q", {}, {}, {"h"}},
    {"implied options", "DfAU", "=1:Df:AU", {"-D", "-A", "x"}, false, "DfAU", {}, {}, {"x"}},
    {"starts set, may not be given", "ab", "a-", {"-b"}, false, "ab", {}, {}, {}},
    {"starts set, given", "ab", "a-", {"-a"}, true, "", {}, {}, {}},
    {"requires one of", "abc", "a?bc", {"-a"}, true, "", {}, {}, {}},
    {"requirement met", "abc", "a?bc", {"-a", "-c"}, false, "ac", {}, {}, {}},
    {"requirement not asked", "abc", "a?bc", {"-b"}, false, "b", {}, {}, {}},
    {"required-one set empty", "ctx", "c:t:x", {}, true, "", {}, {}, {}},
    {"required-one set met", "ctx", "c:t:x", {"-t"}, false, "t", {}, {}, {}},
    // Counters and lists.
    {"counted and implied", "vf", "=2:vv:vf", {"-vvv", "a", "b"}, false, "vf", {}, {3}, {"a", "b"}},
    {"not counted when absent", "vf", "=2:vv:vf", {"a", "b"}, false, "", {}, {0}, {"a", "b"}},
    // cp's rules.
    {"cp -a", "pdRfilsarPHL", cp_rules, {"-a", "s", "t"}, false, "apdR", {}, {}, {"s", "t"}},
    {"cp -r", "pdRfilsarPHL", cp_rules, {"-r", "s", "t"}, false, "rRd", {}, {}, {"s", "t"}},
    {"cp -P", "pdRfilsarPHL", cp_rules, {"-P", "s", "t"}, false, "Pd", {}, {}, {"s", "t"}},
    {"cp -l -s", "pdRfilsarPHL", cp_rules, {"-ls", "s", "t"}, true, "", {}, {}, {}},
    {"cp one operand", "pdRfilsarPHL", cp_rules, {"s"}, true, "", {}, {}, {}},
    // tar's rules: bundled first argument, counters, lists, one-of and exclusion.
    {"tar bundle", "ctxvX:T:f:", tar_rules, {"xvf", "a.tar", "m"}, false, "xvf",
     {"", "", "a.tar"}, {0, 1}, {"m"}},
    {"tar counts", "ctxvX:T:f:", tar_rules, {"-tvv"}, false, "tv", {"", "", ""}, {1, 2}, {}},
    {"tar empty first argument", "ctxvX:T:f:", tar_rules, {"", "-x"}, false, "x", {"", "", ""},
     {0, 0}, {""}},
    {"tar none of c, t, x", "ctxvX:T:f:", tar_rules, {"v"}, true, "", {"", "", ""}, {0, 0}, {}},
    {"tar c and x", "ctxvX:T:f:", tar_rules, {"cx"}, true, "", {"", "", ""}, {0, 0}, {}},
    {"tar x and t", "ctxvX:T:f:", tar_rules, {"-x", "-t"}, true, "", {"", "", ""}, {0, 0}, {}},
    // All operands are clusters.
    {"operand clusters", "abc", "-", {"-a", "bc", "", "c"}, false, "abc", {}, {}, {"bc", "", "c"}},
    {"operand cluster unknown", "abc", "-", {"bz"}, true, "", {}, {}, {}},
    // Only 32 letters are registered.
    {"32nd letter", letters33, nullptr, {"-F"}, false, "F", {}, {}, {}},
    {"33rd letter", letters33, nullptr, {"-G"}, true, "", {}, {}, {}},
};

TEST(Options, TableOfCases) {
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char*> argv;
        // A usage failure ends the process, so the parser runs in a child and the change to
        // current_applet stays there. The expected text says ls although argument 0 is prog: the
        // name comes from current_applet.
        if (c.usage) {
            EXPECT_EXIT(
                {
                    current_applet = "ls";
                    run_case(c, argv);
                },
                ExitedWithCode(1), "\nUsage: ls ");
            continue;
        }
        // Text slots may point into argv's strings, and the clean-up below runs before they are
        // compared. A row with a bundled first argument therefore gives its texts as separate
        // arguments, like a.tar after xvf. Entries are told apart by address, not by content.
        parsed p = run_case(c, argv);
        // A bundled first argument was replaced by a fresh text.
        for (char* a : argv)
            if (a && a != argv[0] &&
                std::find(c.args.begin(), c.args.end(), a) == c.args.end())
                free(a);
        EXPECT_EQ(p.mask, bits(c.options, c.mask_letters));
        // The parser also leaves its result in a global, which must agree with the returned mask.
        EXPECT_EQ(last_option_mask, p.mask);
        for (size_t i = 0; i < c.texts.size(); ++i) {
            // "" stands for a null slot, so a row cannot express an option that was given an empty
            // argument.
            if (*c.texts[i])
                EXPECT_STREQ(p.texts[i], c.texts[i]) << "slot " << i;
            else
                EXPECT_EQ(p.texts[i], nullptr) << "slot " << i;
        }
        for (size_t i = 0; i < c.counters.size(); ++i)
            EXPECT_EQ(p.counters[i], c.counters[i]) << "counter " << i;
        // Turned into strings so that contents are compared; two vectors of char pointers would
        // compare addresses.
        std::vector<std::string> want(c.operands.begin(), c.operands.end());
        EXPECT_EQ(p.operands, want);
    }
}

TEST(Options, ListsKeepCommandLineOrder) {
    const char* args[] = {"prog", "-g", "one", "-x", "-g", "two", "-gthree", "host", nullptr};
    std::vector<char*> argv;
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    string_list* gateways = nullptr;
    // x is bit 0 and g bit 1, hence 3. The g:: rule turns the slot for g into a list that gathers
    // every -g, attached or not, where a plain slot would keep the last one.
    uint32_t mask = parse_command_options(argv.data(), "xg:", "x-x:g::", &gateways);
    EXPECT_EQ(mask, 3u);
    std::vector<std::string> got;
    for (string_list* l = gateways; l; l = l->next) got.push_back(l->text);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_STREQ(argv[optind], "host");
    // Only the nodes are freed, since the texts belong to the argument vector; next is read before
    // its node goes.
    while (gateways) {
        string_list* next = gateways->next;
        free(gateways);
        gateways = next;
    }
}

TEST(Options, RepeatedCallsStartAfresh) {
    // glibc's scanner keeps state between calls; a second parse of a new
    // vector must not carry it over (the shell's builtins parse repeatedly).
    char prog[] = "prog", ab[] = "-ab", c[] = "-c", x[] = "x";
    char* first[] = {prog, ab, nullptr};
    char* second[] = {prog, c, x, nullptr};
    EXPECT_EQ(parse_command_options(first, "abc", nullptr), 3u);
    // The first parse leaves optind at 2. Were that carried over, this one would start at x, miss
    // -c and return 0 instead of 4.
    EXPECT_EQ(parse_command_options(second, "abc", nullptr), 4u);
    EXPECT_EQ(optind, 2);
}

TEST(Options, ErrorsNameTheApplet) {
    // The scanner's own messages would name argv[0], here a full path.
    struct error_case {
        const char* option;
        const char* message;
    };
    // The ':' stands in the option string "ab:c", but only as a mark, so -: has to be refused like
    // an unknown letter.
    const error_case errors[] = {
        {"-z", "cp: invalid option -- 'z'\n"},
        {"-b", "cp: option requires an argument -- 'b'\n"},
        {"-:", "cp: invalid option -- ':'\n"},
    };
    for (const error_case& e : errors) {
        SCOPED_TRACE(e.option);
        // A lambda, because the commas inside the braces of argv would split the macro's argument.
        auto parse = [&] {
            current_applet = "cp";
            char prog[] = "/usr/local/bin/cp";
            char* argv[] = {prog, const_cast<char*>(e.option), nullptr};
            parse_command_options(argv, "ab:c", nullptr);
        };
        // The anchor demands that nothing is printed before the message. The messages contain no
        // regular expression characters, so they can go into the pattern as they are.
        EXPECT_EXIT(parse(), ExitedWithCode(1),
                    std::string("^") + e.message + "Kestrix .* multi-call binary\n");
    }
}

// Bits named at compile time must be the bits the parser returns.
constexpr char named_option_string[] = "+ab:c::d";
// The '+' and the three colons take no number, so a, b, c, d get 1, 2, 4, 8 and "ad" gives 1 + 8 =
// 9. A mismatch stops the build.
static_assert(option_bit(named_option_string, 'a') == 1u);
static_assert(option_bit(named_option_string, 'b') == 2u);
static_assert(option_bit(named_option_string, 'c') == 4u);
static_assert(option_bit(named_option_string, 'd') == 8u);
static_assert(option_bits(named_option_string, "ad") == 9u);
static_assert(option_bit(letters33, 'F') == 1u << 31);

TEST(Options, NamedBitsMatchTheParser) {
    char prog[] = "prog", d[] = "-d", b[] = "-bx", c[] = "-cy";
    char* argv[] = {prog, d, b, c, nullptr};
    char *b_arg = nullptr, *c_arg = nullptr;
    // Slots follow the option string, not the command line: b comes first, then c, although -d
    // stands before both. The mask is 2 + 4 + 8 = 14.
    uint32_t mask = parse_command_options(argv, named_option_string, nullptr, &b_arg, &c_arg);
    EXPECT_EQ(mask, option_bits(named_option_string, "bcd"));
    EXPECT_STREQ(b_arg, "x");
    EXPECT_STREQ(c_arg, "y");
}

TEST(StringList, AppendAndPrepend) {
    string_list* list = nullptr;
    char a[] = "a", b[] = "b", c[] = "c";
    // Appending to an empty list has to set the head itself, which is why the head is passed by
    // address.
    append_to_list(&list, b);
    append_to_list(&list, c);
    prepend_to_list(&list, a);
    std::string joined;
    for (string_list* l = list; l; l = l->next) joined += l->text;
    EXPECT_EQ(joined, "abc");
    // Compares the pointers: a copied text would have the same characters but another address.
    EXPECT_EQ(list->text, a);   // texts are not copied
    while (list) {
        string_list* next = list->next;
        free(list);
        list = next;
    }
}

}  // namespace
