// The arithmetic machine: one pass of operator precedence over the expanded
// text, an operand stack and an operator stack.  Everything is computed in
// unsigned 32-bit arithmetic and read back as signed, so overflow wraps the
// same way on every target and never traps.
#include <cstring>
#include <memory>

#include "shell/arith.h"

namespace {

// Evaluates an integer expression in a single left-to-right scan with two stacks. run pushes
// numbers and names as operands and hands operators to operator_token, which first applies the
// waiting operators that must come earlier, through apply, and then pushes the new one. The whole
// text is treated as if it stood in parentheses, so its end is handled as one last ")". A name
// stays unread until its value is needed; fetch then looks it up and, if the text is not a plain
// decimal, runs a second machine on it. Failures travel back as negative codes.
enum class op_id : uint8_t {
    shl_assign, shr_assign, shl, shr, logical_or, logical_and, not_equal, less_equal,
    greater_equal, equal, or_assign, and_assign, mul_assign, div_assign, mod_assign, add_assign,
    sub_assign, post_decrement, xor_assign, post_increment, power, logical_not, less, greater,
    assign, bit_or, bit_and, multiply, divide, remainder, add, subtract, bit_xor, bit_not,
    sequence, conditional, conditional_else, close, open,
    // forms chosen by position, never found in the table
    unary_plus, unary_minus, pre_increment, pre_decrement,
};

struct op_entry {
    char text[4];
    op_id id;
    uint8_t precedence;
};

// Searched in order; the first entry whose text starts the input wins.
constexpr op_entry op_table[] = {
    {"<<=", op_id::shl_assign, 2},  {">>=", op_id::shr_assign, 2},
    {"<<", op_id::shl, 12},         {">>", op_id::shr, 12},
    {"||", op_id::logical_or, 5},   {"&&", op_id::logical_and, 6},
    {"!=", op_id::not_equal, 10},   {"<=", op_id::less_equal, 11},
    {">=", op_id::greater_equal, 11}, {"==", op_id::equal, 10},
    {"|=", op_id::or_assign, 2},    {"&=", op_id::and_assign, 2},
    {"*=", op_id::mul_assign, 2},   {"/=", op_id::div_assign, 2},
    {"%=", op_id::mod_assign, 2},   {"+=", op_id::add_assign, 2},
    {"-=", op_id::sub_assign, 2},   {"--", op_id::post_decrement, 19},
    {"^=", op_id::xor_assign, 2},   {"++", op_id::post_increment, 19},
    {"**", op_id::power, 15},       {"!", op_id::logical_not, 16},
    {"<", op_id::less, 11},         {">", op_id::greater, 11},
    {"=", op_id::assign, 2},        {"|", op_id::bit_or, 7},
    {"&", op_id::bit_and, 9},       {"*", op_id::multiply, 14},
    {"/", op_id::divide, 14},       {"%", op_id::remainder, 14},
    {"+", op_id::add, 13},          {"-", op_id::subtract, 13},
    {"^", op_id::bit_xor, 8},       {"~", op_id::bit_not, 16},
    {",", op_id::sequence, 1},      {"?", op_id::conditional, 4},
    {":", op_id::conditional_else, 4}, {")", op_id::close, 20},
    {"(", op_id::open, 0},
};

constexpr int op_count = sizeof op_table / sizeof op_table[0];

// The entries of each first byte, in table order, chained.
struct op_first_index {
    // Index of the first table entry for an ASCII byte, or -1; next leads on to later entries with
    // the same byte. The table must stay short enough for its indexes to fit in int8_t.
    int8_t first[128];
    int8_t next[op_count];
    constexpr op_first_index() : first(), next() {
        for (int8_t& f : first) f = -1;
        // Filled from the back, since an entry is put in front of its chain: '<' ends up leading
        // to "<<=", "<<", "<=" and "<", so a longer spelling is tried before its own prefix.
        for (int i = op_count - 1; i >= 0; --i) {
            auto c = static_cast<unsigned char>(op_table[i].text[0]);
            next[i] = first[c];
            first[c] = static_cast<int8_t>(i);
        }
    }
};
constexpr op_first_index op_index;

// Signs bind tighter than "**" at 15, so -2**2 is (-2)**2 = 4.
constexpr uint8_t precedence_unary_sign = 17;
constexpr uint8_t precedence_pre_step = 18;
constexpr uint8_t precedence_operand = 20;

struct op_token {
    op_id id;
    uint8_t precedence;
};

bool right_associative(uint8_t precedence) {
    // The levels of the assignments, of "?" with ":", and of "**". An equal operator on the stack
    // waits instead of being applied: 2**3**2 is 2**9 = 512, and a=b=1 stores b first.
    return precedence == 2 || precedence == 4 || precedence == 15;
}

// Operators that take two operands (and ")"), which must follow an operand.
bool needs_left_operand(uint8_t precedence) {
    // Prefix operators and "(" fall outside, as do "++" and "--" at 19, whose position
    // operator_token sorts out itself.
    return (precedence > 0 && precedence < 16) || precedence == precedence_operand;
}

bool is_assignment(op_id id) {
    switch (id) {
        case op_id::shl_assign: case op_id::shr_assign: case op_id::or_assign:
        case op_id::and_assign: case op_id::mul_assign: case op_id::div_assign:
        case op_id::mod_assign: case op_id::add_assign: case op_id::sub_assign:
        case op_id::xor_assign: case op_id::assign:
            return true;
        default:
            return false;
    }
}

struct operand {
    int32_t value;
    int32_t second;        // the value after ":" of a conditional
    // Points into the text being evaluated, which must outlive the operand. It is cleared once an
    // operator has produced a result, so the result of x+1 cannot be assigned to.
    const char* name;      // the variable it came from, or null
    uint32_t name_length;
    bool fetched;          // the variable's value has been read into `value`
    bool has_second;
    bool min_magnitude;    // the literal 2147483648: saturated, but negated it is INT32_MIN
};

// The variables whose values are being evaluated right now, innermost first.
struct name_in_progress {
    const char* name;
    size_t length;
    const name_in_progress* outer;
    int depth;
};

bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// A literal in C notation (0x hex, leading 0 octal, else decimal); values
// beyond the 32-bit range saturate, as the conversion of a 32-bit target does.
// `magnitude` is the value before saturation, capped just past INT32_MAX.
const char* read_number(const char* p, int32_t* out, uint64_t* magnitude = nullptr) {
    unsigned base = 10;
    // Without a hex digit after "0x" the 0 is read alone as octal and the x is left over, which
    // run rejects as a name right after an operand.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    // A digit outside the base ends the number: "08" leaves "8" behind, and run rejects that too.
    for (; digit_value(*p) < static_cast<int>(base); ++p) {
        value = value * base + static_cast<unsigned>(digit_value(*p));
        // The cap keeps the value above 2^31 and the next multiplication far from 64-bit overflow,
        // however many digits follow.
        if (value > (uint64_t{1} << 32)) value = (uint64_t{1} << 32) + 1;   // stays saturated
    }
    *out = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    if (magnitude != nullptr) *magnitude = value;
    return p;
}

// A variable holding a decimal number, as assignments store it, is read
// without a second machine; "-2147483648" reads back as itself.
bool read_stored_decimal(const char* text, int32_t* out) {
    const char* p = text;
    bool negative = *p == '-';
    if (negative) ++p;
    // A leading zero other than plain "0" is refused, so that "010" goes to the machine and is
    // read as octal 8.
    if (*p < '0' || *p > '9' || (*p == '0' && p[1] != '\0')) return false;
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // 2147483648 passes here because with a minus sign it is valid; without one the check
        // after the loop refuses it, and the machine then saturates it.
        if (value > int64_t{INT32_MAX} + 1) return false;
    }
    if (*p != '\0') return false;
    value = negative ? -value : value;
    if (value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

int32_t wrap(uint32_t v) {
    return static_cast<int32_t>(v);
}

int32_t power(int32_t base, int32_t exponent) {
    uint32_t result = 1, factor = static_cast<uint32_t>(base);
    // Square and multiply: for 3**5 the exponent bits 101 give 3 * 81 = 243, and an exponent of 0
    // gives 1. It must not be negative; compute checks that before the call.
    for (uint32_t e = static_cast<uint32_t>(exponent); e != 0; e >>= 1) {
        if (e & 1) result *= factor;
        factor *= factor;
    }
    return wrap(result);
}

// One machine evaluates one text: run does not reset the counts, and the stacks may be arrays in
// its own frame, so they are gone when it returns.
class arith_machine {
public:
    arith_machine(const arith_variables& variables, const name_in_progress* outer)
        : variables_(variables), outer_(outer) {}

    int run(const char* text, int32_t* result);

private:
    int fetch(operand& o);
    int apply(op_token op);
    int apply_unary(op_token op, operand& a);
    int compute(op_id id, int32_t a, int32_t b, int32_t* out);
    int store(const operand& target, int32_t value);
    int close_parenthesis();
    int operator_token(const op_entry& entry);

    const arith_variables& variables_;
    const name_in_progress* outer_;
    operand* operands_ = nullptr;
    op_token* ops_ = nullptr;
    size_t operand_count_ = 0, operand_capacity_ = 0;
    size_t op_count_ = 0, op_capacity_ = 0;
    // The previous token: an operand (number, name or ")"), or the operator.
    bool previous_operand_ = false;
    // Consulted just after an operator, to recognise a postfix step, which completes an operand
    // although it is itself an operator.
    op_id previous_op_ = op_id::open;
};

int arith_machine::fetch(operand& o) {
    if (o.name == nullptr || o.fetched) return arith_ok;
    o.fetched = true;
    // An unset variable counts as 0.
    o.value = 0;
    const char* text = variables_.lookup(o.name, o.name_length, variables_.context);
    if (text == nullptr) return arith_ok;
    if (read_stored_decimal(text, &o.value)) return arith_ok;
    int depth = 1;
    for (const name_in_progress* n = outer_; n != nullptr; n = n->outer) {
        // With x=y and y=x, evaluating x reaches y at depth 2, and its value asks for x again,
        // which is found here.
        if (n->length == o.name_length && memcmp(n->name, o.name, o.name_length) == 0) {
            return arith_recursion_loop;
        }
        // The innermost record holds the greatest depth and the new one goes one deeper; 64 nested
        // values pass and the 65th is refused.
        depth = n->depth + 1 > depth ? n->depth + 1 : depth;
    }
    if (depth > arith_max_value_depth) return arith_recursion_loop;
    // The value may be replaced while it is evaluated (x='x=1'): work on a copy.
    size_t length = strlen(text);
    std::unique_ptr<char[]> copy(new char[length + 1]);
    memcpy(copy.get(), text, length + 1);
    name_in_progress self{o.name, o.name_length, outer_, depth};
    arith_machine inner(variables_, &self);
    return inner.run(copy.get(), &o.value);
}

int arith_machine::store(const operand& target, int32_t value) {
    char text[14];
    format_decimal(value, text);
    variables_.assign(target.name, target.name_length, text, variables_.context);
    return arith_ok;
}

int arith_machine::compute(op_id id, int32_t a, int32_t b, int32_t* out) {
    uint32_t ua = static_cast<uint32_t>(a), ub = static_cast<uint32_t>(b);
    switch (id) {
        case op_id::logical_or: *out = (a != 0) | (b != 0); break;
        case op_id::logical_and: *out = (a != 0) & (b != 0); break;
        case op_id::not_equal: *out = a != b; break;
        case op_id::equal: *out = a == b; break;
        case op_id::less_equal: *out = a <= b; break;
        case op_id::greater_equal: *out = a >= b; break;
        case op_id::less: *out = a < b; break;
        case op_id::greater: *out = a > b; break;
        // The count is taken modulo 32, as C++ leaves larger shifts undefined: 1 << 33 is 2.
        case op_id::shl: case op_id::shl_assign: *out = wrap(ua << (ub & 31)); break;
        case op_id::shr: case op_id::shr_assign: *out = a >> (ub & 31); break;
        case op_id::bit_or: case op_id::or_assign: *out = wrap(ua | ub); break;
        case op_id::bit_and: case op_id::and_assign: *out = wrap(ua & ub); break;
        case op_id::bit_xor: case op_id::xor_assign: *out = wrap(ua ^ ub); break;
        case op_id::add: case op_id::add_assign: *out = wrap(ua + ub); break;
        case op_id::subtract: case op_id::sub_assign: *out = wrap(ua - ub); break;
        case op_id::multiply: case op_id::mul_assign: *out = wrap(ua * ub); break;
        case op_id::divide: case op_id::div_assign:
            if (b == 0) return arith_divide_by_zero;
            *out = b == -1 ? wrap(0u - ua) : a / b;   // INT_MIN / -1 wraps to INT_MIN
            break;
        // INT32_MIN % -1 is undefined in C++ because the matching quotient overflows, so a divisor
        // of -1 is answered directly; its remainder is 0 for any dividend.
        case op_id::remainder: case op_id::mod_assign:
            if (b == 0) return arith_divide_by_zero;
            *out = b == -1 ? 0 : a % b;
            break;
        case op_id::power:
            if (b < 0) return arith_negative_exponent;
            *out = power(a, b);
            break;
        // For "=" apply stores this value; for "," it is the result, the left side having been
        // evaluated already.
        case op_id::assign: case op_id::sequence: *out = b; break;
        default: return arith_syntax_error;
    }
    return arith_ok;
}

int arith_machine::apply_unary(op_token op, operand& a) {
    int code = fetch(a);
    if (code != arith_ok) return code;
    int32_t result;
    uint32_t ua = static_cast<uint32_t>(a.value);
    switch (op.id) {
        case op_id::unary_minus: result = a.min_magnitude ? INT32_MIN : wrap(0u - ua); break;
        case op_id::unary_plus: result = a.value; break;
        case op_id::logical_not: result = a.value == 0; break;
        case op_id::bit_not: result = wrap(~ua); break;
        default: {   // increments and decrements
            // A literal or computed value has no name to store to: 5++ and ++(x+1) end here.
            if (a.name == nullptr) return arith_syntax_error;
            bool up = op.id == op_id::pre_increment || op.id == op_id::post_increment;
            int32_t stepped = wrap(up ? ua + 1 : ua - 1);
            code = store(a, stepped);
            if (code != arith_ok) return code;
            bool post = op.id == op_id::post_increment || op.id == op_id::post_decrement;
            // Postfix gives the value before the step: with x at 4, x++ stores 5 and yields 4.
            result = post ? a.value : stepped;
        }
    }
    a.value = result;
    a.name = nullptr;
    a.has_second = false;
    a.min_magnitude = false;
    return arith_ok;
}

int arith_machine::apply(op_token op) {
    if (operand_count_ == 0) return arith_syntax_error;
    // Only "?" takes the pair that ":" makes.
    if (operands_[operand_count_ - 1].has_second && op.id != op_id::conditional) {
        return arith_syntax_error;
    }
    if (op.precedence >= 16) return apply_unary(op, operands_[operand_count_ - 1]);
    if (operand_count_ < 2) return arith_syntax_error;
    // b leaves the stack but its slot stays readable, as nothing is pushed here; a's slot takes
    // the result.
    operand& b = operands_[--operand_count_];
    operand& a = operands_[operand_count_ - 1];
    // The pair made by ":" must be the right operand of "?", and "?" must find one there: "1 ? 2"
    // fails here.
    if ((op.id == op_id::conditional) != b.has_second || a.has_second) return arith_syntax_error;
    int code = fetch(b);
    // Plain "=" does not read its target, so the old value does not matter, even if it is no valid
    // expression; "+=" and the like do need it.
    if (code == arith_ok && op.id != op_id::assign) code = fetch(a);
    if (code != arith_ok) return code;
    a.min_magnitude = false;
    // For 1 ? 7 : 9 the ":" was applied first and made the pair (7, 9); a condition other than 0
    // picks 7.
    if (op.id == op_id::conditional) {
        a.value = a.value != 0 ? b.value : b.second;
        a.has_second = false;
    } else if (op.id == op_id::conditional_else) {
        a.second = b.value;
        a.has_second = true;
    } else {
        int32_t result;
        code = compute(op.id, a.value, b.value, &result);
        if (code != arith_ok) return code;
        if (is_assignment(op.id)) {
            if (a.name == nullptr) return arith_syntax_error;
            code = store(a, result);
            if (code != arith_ok) return code;
        }
        a.value = result;
        a.has_second = false;
    }
    a.name = nullptr;
    return arith_ok;
}

// Applies what is waiting down to the matching "(", which is dropped. Reaching the bottom of the
// stack without one means a ")" too many.
int arith_machine::close_parenthesis() {
    while (op_count_ > 0) {
        op_token top = ops_[--op_count_];
        if (top.id == op_id::open) {
            previous_operand_ = true;
            return arith_ok;
        }
        int code = apply(top);
        if (code != arith_ok) return code;
    }
    return arith_syntax_error;
}

int arith_machine::operator_token(const op_entry& entry) {
    op_token op{entry.id, entry.precedence};
    // After x++ the flag is false because an operator came last, yet a complete operand stands
    // there; the last + in x++ + 1 must be taken as addition.
    if (!previous_operand_ &&
        (previous_op_ == op_id::post_increment || previous_op_ == op_id::post_decrement)) {
        previous_operand_ = true;
    }
    if (!previous_operand_) {
        // With no operand before it, + or - is a sign and ++ or -- a prefix step: in 3 - -2 the
        // second minus becomes unary_minus.
        switch (op.id) {
            case op_id::add: op = {op_id::unary_plus, precedence_unary_sign}; break;
            case op_id::subtract: op = {op_id::unary_minus, precedence_unary_sign}; break;
            case op_id::post_increment: op = {op_id::pre_increment, precedence_pre_step}; break;
            case op_id::post_decrement: op = {op_id::pre_decrement, precedence_pre_step}; break;
            default: break;
        }
    }
    if (needs_left_operand(op.precedence)) {
        // Catches "* 3", "1 + * 2", "()" and an expression that ends after an operator.
        if (!previous_operand_) return arith_syntax_error;
        if (op.id == op_id::close) return close_parenthesis();
        while (op_count_ > 0) {
            op_token top = ops_[op_count_ - 1];
            // In 1+2*3 the + waits below the *; in 2*3+1 the * is applied before the + is pushed.
            if (top.precedence < op.precedence) break;
            if (top.precedence == op.precedence && right_associative(op.precedence)) break;
            --op_count_;
            int code = apply(top);
            if (code != arith_ok) return code;
        }
    }
    if (op_count_ == op_capacity_) return arith_syntax_error;
    // Prefix operators, "(" and postfix steps come here directly and apply nothing yet.
    ops_[op_count_++] = op;
    previous_operand_ = false;
    previous_op_ = op.id;
    return arith_ok;
}

int arith_machine::run(const char* text, int32_t* result) {
    size_t length = strlen(text);
    // Each operand but the first needs an operator before it, so half the
    // text bounds the operands; small expressions stay in this frame.
    operand local_operands[16];
    op_token local_ops[32];
    // These own the larger stacks and free them on every way out, exceptions included.
    std::unique_ptr<operand[]> heap_operands;
    std::unique_ptr<op_token[]> heap_ops;
    operand_capacity_ = (length + 2) / 2;
    op_capacity_ = length + 2;
    if (operand_capacity_ <= 16) {
        operands_ = local_operands;
    } else {
        heap_operands.reset(new operand[operand_capacity_]);
        operands_ = heap_operands.get();
    }
    if (op_capacity_ <= 32) {
        ops_ = local_ops;
    } else {
        heap_ops.reset(new op_token[op_capacity_]);
        ops_ = heap_ops.get();
    }
    // The implied opening parenthesis; its partner is supplied after the loop.
    ops_[op_count_++] = {op_id::open, 0};
    bool seen = false;
    for (const char* p = text;;) {
        char c = *p;
        if (c == '\0') break;
        if (c == ' ' || c == '\t' || c == '\n') {
            ++p;
            continue;
        }
        seen = true;
        int code = arith_ok;
        if (name_start(c) || (c >= '0' && c <= '9')) {
            // Two operands in a row are an error, as in "1 2" or "x++ 3".
            bool after_operand = previous_operand_ || previous_op_ == op_id::post_increment ||
                                 previous_op_ == op_id::post_decrement;
            if (after_operand || operand_count_ == operand_capacity_) return arith_syntax_error;
            operand& o = operands_[operand_count_++];
            o = operand{0, 0, nullptr, 0, false, false, false};
            if (name_start(c)) {
                const char* start = p;
                while (name_char(*p)) ++p;
                // No copy is made: the name is a stretch of the text with a length and no
                // terminator.
                o.name = start;
                o.name_length = static_cast<uint32_t>(p - start);
            } else {
                uint64_t magnitude;
                p = read_number(p, &o.value, &magnitude);
                // "-2147483648" is the most negative value, although its digits
                // alone are out of range.
                o.min_magnitude = magnitude == uint64_t{INT32_MAX} + 1;
            }
            previous_operand_ = true;
            continue;
        }
        const op_entry* found = nullptr;
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes from 128 up are in no entry and would index past the array.
        for (int i = u < 128 ? op_index.first[u] : -1; i >= 0; i = op_index.next[i]) {
            const char* t = op_table[i].text;
            // Compares the second and third characters as far as the entry has them; p[2] is read
            // only once p[1] has matched, so never past the terminator.
            if (t[1] != '\0' && (t[1] != p[1] || (t[2] != '\0' && t[2] != p[2]))) continue;
            found = &op_table[i];
            p += t[1] == '\0' ? 1 : t[2] == '\0' ? 2 : 3;
            break;
        }
        if (found == nullptr) return arith_syntax_error;
        code = operator_token(*found);
        if (code != arith_ok) return code;
    }
    // Empty or blank text is 0, which also covers a variable set to nothing.
    if (!seen) {
        *result = 0;
        return arith_ok;
    }
    // ")" must stay the last entry but one of op_table for this index to hold.
    int code = operator_token(op_table[op_count - 2]);   // ")"
    if (code != arith_ok) return code;
    // An "(" left open, or operands left over, is a malformed expression.
    if (op_count_ != 0 || operand_count_ != 1 || operands_[0].has_second) {
        return arith_syntax_error;
    }
    // A lone name such as "x" has met no operator and is read now.
    code = fetch(operands_[0]);
    if (code != arith_ok) return code;
    *result = operands_[0].value;
    return arith_ok;
}

}  // namespace

char* format_decimal(int32_t value, char* buffer) {
    char digits[12];
    int n = 0;
    // Negating in unsigned arithmetic gives 2147483648 for INT32_MIN, which int32_t cannot hold.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    char* out = buffer;
    if (value < 0) *out++ = '-';
    while (n > 0) *out++ = digits[--n];
    *out = '\0';
    return buffer;
}

int arith_evaluate(const char* text, const arith_variables& variables, int32_t* value) {
    // No variable is being evaluated yet, so the chain starts empty.
    arith_machine machine(variables, nullptr);
    return machine.run(text, value);
}

const char* arith_error_text(int code) {
    switch (code) {
        case arith_divide_by_zero: return "divide by zero";
        case arith_negative_exponent: return "exponent less than 0";
        case arith_recursion_loop: return "expression recursion loop detected";
        default: return "syntax error: ";
    }
}
