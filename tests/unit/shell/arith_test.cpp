// The arithmetic machine alone, with a map for its variables.  The unit
// tests also run on the 32-bit big-endian target, where every row must give
// the same value as on the host.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/arith.h"

namespace {

// Reached through the context pointer of both callbacks. The counter lets a test prove that an
// evaluation stored nothing.
struct variable_map {
    std::map<std::string, std::string> values;
    int assignments = 0;
};

// The name is a slice of the expression, so its length has to be used. Null means unset, which
// differs from an empty value. The returned pointer refers to the map's own string and may go
// stale once the same name is assigned.
const char* lookup(const char* name, size_t length, void* context) {
    auto& map = static_cast<variable_map*>(context)->values;
    auto it = map.find(std::string(name, length));
    return it == map.end() ? nullptr : it->second.c_str();
}

void assign(const char* name, size_t length, const char* value, void* context) {
    auto* vars = static_cast<variable_map*>(context);
    // Copies the text into the map, so the caller may reuse its buffer afterwards.
    vars->values[std::string(name, length)] = value;
    ++vars->assignments;
}

struct evaluation {
    int code;
    int32_t value;
};

evaluation evaluate(const char* text, variable_map& vars) {
    arith_variables access{lookup, assign, &vars};
    // A start value that no row expects, so a success that never writes its result shows up.
    int32_t value = 12345;
    int code = arith_evaluate(text, access, &value);
    return {code, value};
}

struct arith_case {
    const char* text;
    int code;
    int32_t value;   // when code is arith_ok
};

constexpr int ok = arith_ok, syntax = arith_syntax_error;

// Power groups from the right, so 2 ** 3 ** 2 is 2 ** 9 = 512, and unary minus binds tighter, so
// -2 ** 2 is 4. In 5 & 3 | 8 ^ 1 the parts are 1 and 9, and 1 | 9 is 9. Division truncates toward
// zero and the remainder takes the sign of the left side.
TEST(Arithmetic, ExpressionTable) {
    // 2147483648 alone saturates to INT32_MAX, yet negated it gives INT32_MIN, even through
    // parentheses; 2147483649 saturates first and negates to -2147483647. Shift counts are taken
    // modulo 32: 33 acts as 1, 40 as 8 and -31 as 1. Overflow wraps, and INT32_MIN / -1 must yield
    // a value rather than trap.
    const arith_case cases[] = {
        // precedence and associativity
        {"1 + 2 * 3", ok, 7},
        {"2 ** 3 ** 2", ok, 512},
        {"10 - 2 - 3", ok, 5},
        {"-2 ** 2", ok, 4},
        {"(1 + 2) * 3", ok, 9},
        {"7 / 2 + 7 % 2", ok, 4},
        {"-7 / 2", ok, -3},
        {"-7 % 3", ok, -1},
        {"1 < 2 == 1", ok, 1},
        {"5 & 3 | 8 ^ 1", ok, 9},
        {"!0 + !7 + ~0", ok, 0},
        {"1 ? 2 : 3", ok, 2},
        {"0 ? 2 : 3", ok, 3},
        {"0 ? 1 : 0 ? 5 : 6", ok, 6},
        {"1, 2, 3", ok, 3},
        {"3 >= 3 && 2 <= 1 || 4 != 4", ok, 0},
        // literals
        {"010", ok, 8},
        {"0x10", ok, 16},
        {"0X1f", ok, 31},
        {"0", ok, 0},
        {"", ok, 0},
        {" \t\n ", ok, 0},
        {"99999999999999999999", ok, INT32_MAX},   // saturates as a 32-bit conversion does
        {"2147483648", ok, INT32_MAX},
        {"-2147483648", ok, INT32_MIN},            // the most negative value can be written
        {"-2147483648 - 1", ok, INT32_MAX},
        {"-(2147483648)", ok, INT32_MIN},
        {"-2147483649", ok, -INT32_MAX},
        {"-2147483648 / -1", ok, INT32_MIN},
        // 32-bit wrapping, the same on every target
        {"2147483647 + 1", ok, INT32_MIN},
        {"-2147483647 - 2", ok, INT32_MAX},
        {"65536 * 65536", ok, 0},
        {"(-2147483647 - 1) / -1", ok, INT32_MIN},
        {"(-2147483647 - 1) % -1", ok, 0},
        {"-(-2147483647 - 1)", ok, INT32_MIN},
        {"2 ** 31", ok, INT32_MIN},
        {"3 ** 40", ok, 689956897},
        {"(-1) ** 2147483647", ok, -1},
        {"7 ** 0", ok, 1},
        {"1 << 33", ok, 2},
        {"1 << 31", ok, INT32_MIN},
        {"-8 >> 1", ok, -4},
        {"-1 >> 40", ok, -1},
        {"4 >> -31", ok, 2},
        // failures
        {"1 / 0", arith_divide_by_zero, 0},
        {"1 % 0", arith_divide_by_zero, 0},
        {"2 ** -1", arith_negative_exponent, 0},
        {"(", syntax, 0},
        {")", syntax, 0},
        {"(1", syntax, 0},
        {"1)", syntax, 0},
        {"()", syntax, 0},
        {"1 +", syntax, 0},
        {"* 2", syntax, 0},
        {"1 2", syntax, 0},        // an operand straight after an operand
        {"(1) 2", syntax, 0},
        {"08", syntax, 0},         // "0" then "8"
        {"1x", syntax, 0},
        {"5++", syntax, 0},
        {"++5", syntax, 0},
        {"1 ? 2", syntax, 0},
        {"1 : 2", syntax, 0},
        {"2 = 3", syntax, 0},
        {"1 ~ 2", syntax, 0},
        {"1 $ 2", syntax, 0},
    };
    for (const arith_case& c : cases) {
        // A fresh map for each row keeps one expression from affecting the next.
        variable_map vars;
        evaluation r = evaluate(c.text, vars);
        EXPECT_EQ(r.code, c.code) << '"' << c.text << '"';
        // Values are compared only when both codes are ok; the 0 in the failing rows is a filler.
        if (c.code == ok && r.code == ok) {
            EXPECT_EQ(r.value, c.value) << c.text;
        }
    }
}

TEST(Arithmetic, DeepParenthesesAndLongExpressionsStayBounded) {
    // One level of recursion per parenthesis could exhaust the stack at this depth.
    std::string deep(100000, '(');
    deep += "1";
    deep += std::string(100000, ')');
    variable_map vars;
    EXPECT_EQ(evaluate(deep.c_str(), vars).value, 1);
    std::string sum = "0";
    for (int i = 0; i < 20000; ++i) sum += "+1";
    EXPECT_EQ(evaluate(sum.c_str(), vars).value, 20000);
    std::string unary(50000, '-');
    unary += " 1";   // "--" is a decrement of a number: malformed
    EXPECT_EQ(evaluate(unary.c_str(), vars).code, syntax);
    std::string signs;
    // The blanks keep the signs from joining into "--". An even count of negations leaves 1
    // unchanged.
    for (int i = 0; i < 25000; ++i) signs += "- ";
    signs += "1";
    EXPECT_EQ(evaluate(signs.c_str(), vars).value, 1);
}

TEST(Arithmetic, VariablesAreExpressionsAndAssignmentsStoreDecimalText) {
    variable_map vars;
    vars.values = {{"x", "3+4"}, {"empty", ""}, {"n", "0x10"}, {"big", "-5"}};
    // The value is evaluated as a whole, giving 7 * 2 = 14; pasting its text in would give 3 + 4 *
    // 2 = 11.
    EXPECT_EQ(evaluate("x * 2", vars).value, 14);
    // Unset and empty variables both count as 0.
    EXPECT_EQ(evaluate("unset + empty + 1", vars).value, 1);
    EXPECT_EQ(evaluate("n", vars).value, 16);
    EXPECT_EQ(evaluate("big * big", vars).value, 25);
    EXPECT_EQ(vars.assignments, 0);

    EXPECT_EQ(evaluate("y = 5, y *= 3", vars).value, 15);
    EXPECT_EQ(vars.values["y"], "15");
    EXPECT_EQ(evaluate("y++", vars).value, 15);
    EXPECT_EQ(vars.values["y"], "16");
    EXPECT_EQ(evaluate("++y", vars).value, 17);
    // y is 17 here. The left side steps it to 16, the right side yields 16 and then steps it to
    // 15, so the sum is 32.
    EXPECT_EQ(evaluate("--y + y--", vars).value, 32);
    EXPECT_EQ(vars.values["y"], "15");
    // From 15 the steps give 60, 61, 62, 61, 5 and 2.
    EXPECT_EQ(evaluate("y <<= 2, y |= 1, y ^= 3, y -= 1, y %= 7, y /= 2", vars).value, 2);
    EXPECT_EQ(evaluate("a = b = 4", vars).value, 4);
    EXPECT_EQ(vars.values["a"], "4");
    EXPECT_EQ(vars.values["b"], "4");
    // The postfix form yields the old value, and the stored one wraps from INT32_MIN to INT32_MAX.
    EXPECT_EQ(evaluate("m = -2147483647 - 1, m--", vars).value, INT32_MIN);
    EXPECT_EQ(vars.values["m"], "2147483647");

    // No short circuit: the side not taken still assigns.
    EXPECT_EQ(evaluate("0 && (z = 5)", vars).value, 0);
    EXPECT_EQ(vars.values["z"], "5");
    EXPECT_EQ(evaluate("1 ? 2 : (w = 9)", vars).value, 2);
    EXPECT_EQ(vars.values["w"], "9");

    // A failing operation assigns nothing.
    int before = vars.assignments;
    EXPECT_EQ(evaluate("q /= 0", vars).code, arith_divide_by_zero);
    EXPECT_EQ(vars.assignments, before);
    EXPECT_EQ(evaluate("x++", vars).value, 7);   // the value, evaluated, then stepped
    // The formula "3+4" is gone for good: stepping stores the plain number.
    EXPECT_EQ(vars.values["x"], "8");
}

TEST(Arithmetic, ValuesThatReferToThemselvesFailInsteadOfRecursing) {
    variable_map vars;
    vars.values = {{"x", "x"}, {"p", "q + 1"}, {"q", "p"}, {"s", "s = 3"}, {"bad", "1 +"}};
    // A loop is caught whether a name refers to itself directly or through another one, as p and q
    // do.
    EXPECT_EQ(evaluate("x", vars).code, arith_recursion_loop);
    EXPECT_EQ(evaluate("p", vars).code, arith_recursion_loop);
    // An error inside a variable's value fails the whole expression.
    EXPECT_EQ(evaluate("1 + bad", vars).code, syntax);
    // The value being read is replaced while it is evaluated.
    EXPECT_EQ(evaluate("s", vars).value, 3);
    EXPECT_EQ(vars.values["s"], "3");

    // A long chain v0 -> v1 -> ... ends at the depth limit, not the stack's.
    for (int i = 0; i < 5000; ++i) {
        // No name repeats in this chain, so it has to be stopped by depth and not by spotting a
        // repeated name. v5000 is unset and ends the chain as 0.
        vars.values["v" + std::to_string(i)] = "v" + std::to_string(i + 1) + " + 1";
    }
    EXPECT_EQ(evaluate("v0", vars).code, arith_recursion_loop);
    // v4990 to v4999 add 1 each, ten in all, which stays within the limit.
    EXPECT_EQ(evaluate("v4990", vars).value, 10);
}

TEST(Arithmetic, DecimalTexts) {
    // Room for the longest text, "-2147483648", with its 11 characters and the terminator.
    char text[12];
    for (int32_t v : {0, 7, -7, 1000000, INT32_MAX, INT32_MIN}) {
        // INT32_MIN is in the list because it has no positive counterpart in 32 bits. The result
        // is read through the returned pointer, not from text itself.
        EXPECT_EQ(std::string(format_decimal(v, text)), std::to_string(v));
    }
}

TEST(Arithmetic, MessagesForFailureCodes) {
    EXPECT_STREQ(arith_error_text(arith_divide_by_zero), "divide by zero");
    EXPECT_STREQ(arith_error_text(arith_negative_exponent), "exponent less than 0");
    EXPECT_STREQ(arith_error_text(arith_recursion_loop), "expression recursion loop detected");
}

}  // namespace
