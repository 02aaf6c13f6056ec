// The lexer and parser on strings: every syntax error message, and the tree
// shapes where the word encoding or the grammar has a rule of its own.
#include <gtest/gtest.h>

#include <string>

#include "shell/alias.h"
#include "shell/errors.h"
#include "shell/input.h"
#include "shell/memory.h"
#include "shell/nodes.h"
#include "shell/parser.h"

namespace {

// Parses the first command line of text; the tree lives on the stack until
// the fixture's mark is popped.
class parser_test : public ::testing::Test {
protected:
    // The mark is set before any parsing, so each tree is allocated above it. shell_name supplies
    // the "sh: " prefix of the expected messages, and with command_name null they carry no line
    // number.
    void SetUp() override {
        set_stack_mark(&mark_);
        shell_name = "sh";
        command_name = nullptr;
    }
    // Sources and parser state are dropped before the stack memory goes back. The interrupt count
    // is zeroed by hand because a thrown shell error can leave it raised.
    void TearDown() override {
        pop_all_sources();
        reset_parser_state();
        interrupt_suppress_count = 0;
        pop_stack_mark(&mark_);
    }

    // The pushed string stays on the source stack after the return, so a test that parses many
    // texts pops it itself or leaves it to TearDown.
    node* parse(const char* text) {
        push_string(text);
        return parse_command_line(false);
    }

    // The message of the shell error the text raises, "" when it parses.
    std::string error_of(const char* text) {
        // Standard error is captured from before the parse, since the message is printed there and
        // the exception is only asked for its kind.
        testing::internal::CaptureStderr();
        try {
            push_string(text);
            // Parsing goes on to the end marker, so an error in a later command line is reached
            // too. The trees themselves are not looked at.
            for (node* n = parse_command_line(false); n != end_of_file_tree;)
                n = parse_command_line(false);
        } catch (const shell_exception& e) {
            EXPECT_EQ(e.kind, exc_error);
        }
        // This runs after a clean parse and after a caught error alike. An error leaves the parse
        // half done, so without the reset the next text in a loop would start from stale state.
        pop_all_sources();
        reset_parser_state();
        interrupt_suppress_count = 0;
        return testing::internal::GetCapturedStderr();
    }

    // The kind is checked here because static_cast verifies nothing at run time.
    simple_command_node* simple(node* n) {
        EXPECT_NE(n, nullptr);
        EXPECT_EQ(n->kind, node_kind::simple_command);
        return static_cast<simple_command_node*>(n);
    }

    static std::string word(const word_node* w) { return w ? w->text : "<none>"; }

private:
    stack_mark mark_;
};

// The message is only the variable part; the loop adds the "sh: syntax error: " prefix and the
// newline. Both pointers are borrowed, so their texts must outlive the table.
struct syntax_case {
    const char* script;
    const char* message;
};

TEST_F(parser_test, every_syntax_error_has_its_message) {
    // An 80-character marker is refused in the same way as an expanded or an empty one.
    // long_marker is a named string because the table keeps its c_str() pointer.
    const std::string fill(80, 'M');
    const std::string long_marker = "cat <<" + fill + "\nx\n";
    const syntax_case cases[] = {
        // unexpected tokens, with and without an expectation
        {"if true; then fi", "\"fi\" unexpected"},
        {"echo a )", "\")\" unexpected"},
        {"&& x", "\"&&\" unexpected"},
        {"if; then fi", "\";\" unexpected"},
        {";;", "\";;\" unexpected"},
        {"echo a | | b", "\"|\" unexpected"},
        {"while true; do", "end of file unexpected"},
        {"f(", "end of file unexpected (expecting \")\")"},
        {"(echo", "end of file unexpected (expecting \")\")"},
        {"{ echo;", "end of file unexpected (expecting \"}\")"},
        {"while true; do echo; od", "end of file unexpected (expecting \"done\")"},
        {"while true; done", "\"done\" unexpected (expecting \"do\")"},
        {"if true; fi", "\"fi\" unexpected (expecting \"then\")"},
        {"if true; then :; done", "\"done\" unexpected (expecting \"fi\")"},
        {"for x in a; done", "\"done\" unexpected (expecting \"do\")"},
        {"case x of", "word unexpected (expecting \"in\")"},
        {"case ; in", "\";\" unexpected (expecting word)"},
        {"case x in a) echo )", "\")\" unexpected (expecting \";;\")"},
        {"case a in a) echo x;;", "end of file unexpected (expecting \")\")"},
        {"echo `echo a )`", "\")\" unexpected (expecting \"`\")"},
        {"echo $(echo a; fi)", "\"fi\" unexpected (expecting \")\")"},
        {"x=1 ( :)", "\"(\" unexpected"},
        // a closing keyword where nothing is open stops the line
        {"\\if true; then echo x; fi", "\"then\" unexpected"},
        // word-level errors
        {"for 1 in a; do :; done", "Bad for loop variable"},
        {"for \"x\" in a; do :; done", "Bad for loop variable"},
        {"1a() { :; }", "Bad function name"},
        {"break() { :; }", "Bad function name"},
        {"echo 'abc", "Unterminated quoted string"},
        {"echo \"abc", "Unterminated quoted string"},
        {"echo ${x-abc", "Missing '}'"},
        {"echo $((1+2)", "Missing '))'"},
        {"echo ${x!}", "Bad substitution"},
        {"echo ${}", "Bad substitution"},
        {"echo ${x", "Bad substitution"},
        {"echo `echo", "EOF in backquote substitution"},
        {"cat <<$x\n$x\n", "Illegal eof marker for << redirection"},
        {"cat <<''\n\n", "Illegal eof marker for << redirection"},
        {long_marker.c_str(), "Illegal eof marker for << redirection"},
    };
    // For "echo a )" the whole captured output has to be the prefix, then "\")\" unexpected" and a
    // newline, so a second message or stray output would fail as well.
    for (const auto& c : cases) {
        std::string expected = std::string("sh: syntax error: ") + c.message + "\n";
        EXPECT_EQ(error_of(c.script), expected) << c.script;
    }
}

TEST_F(parser_test, error_lines_count_continued_and_quoted_newlines) {
    command_name = "script";
    shell_name = "script";
    EXPECT_EQ(error_of("echo a\\\nb\necho 'x\ny'\nif then\n"),
              "script: line 5: syntax error: \"then\" unexpected\n");
}

// Neither input is ever closed, so without a depth limit the parser would recurse thousands of
// levels and, if it survived, complain about the end of file. The limit has to trip below 3000
// levels for substitutions and below 5000 for subshells.
TEST_F(parser_test, deep_nesting_is_an_error_not_a_crash) {
    std::string subshells(5000, '(');
    EXPECT_EQ(error_of(subshells.c_str()), "sh: syntax error: nesting too deep\n");
    std::string substitutions;
    for (int i = 0; i < 3000; ++i) substitutions += "$(";
    EXPECT_EQ(error_of(("echo " + substitutions).c_str()), "sh: syntax error: nesting too deep\n");
}

TEST_F(parser_test, keywords_only_unquoted_where_a_command_starts) {
    // The argument list begins with the command word itself, so next is the first real argument.
    // In that place "if" is no keyword.
    auto* c = simple(parse("echo if then"));
    EXPECT_EQ(word(c->arguments->next), "if");
    EXPECT_EQ(parse("if true; then :; fi")->kind, node_kind::if_clause);
    // A quoted keyword is a plain command word.
    c = simple(parse("\\if x"));
    EXPECT_EQ(word(c->arguments), "if");
}

// A "#" starts a comment only at the beginning of a word: a#b stays whole, while #c disappears and
// leaves no further argument.
TEST_F(parser_test, words_and_comments) {
    auto* c = simple(parse("echo a#b #c"));
    EXPECT_EQ(word(c->arguments->next), "a#b");
    EXPECT_EQ(c->arguments->next->next, nullptr);
    // A backslash-newline joins the lines inside a word.
    c = simple(parse("ec\\\nho"));
    EXPECT_EQ(word(c->arguments), "echo");
    // Quote marks and escapes in the internal form.
    c = simple(parse("echo 'a*' \"b$x\""));
    // Both quote marks are kept in the word. Within them "*" gets a ctl_escape in front because it
    // is special in patterns, while "a" needs none.
    EXPECT_EQ(word(c->arguments->next),
              std::string{ctl_quote_mark} + "a" + ctl_escape + "*" + ctl_quote_mark);
    // A variable is encoded as ctl_variable, one byte of type and flags, the name and "=". Type
    // and quoted flag are combined in that single byte, hence the cast to char.
    std::string expected = std::string{ctl_quote_mark} + "b" + ctl_variable +
                           char(var_type_plain | var_type_quoted) + "x=" + ctl_quote_mark;
    EXPECT_EQ(word(c->arguments->next->next), expected);
}

// The name ends at "=", so "$$x" is the parameter "$" followed by a literal x, and "$10" takes
// both digits as its name. Forms in braces with an operator also carry a closing ctl_end_variable,
// after the operand if there is one. Nested arithmetic turns into plain parentheses, and a lone
// "$" stays as it is.
TEST_F(parser_test, parameter_forms) {
    struct form {
        const char* text;
        std::string encoded;
    };
    const form forms[] = {
        {"$10", std::string{ctl_variable} + char(var_type_plain) + "10="},
        {"${#}", std::string{ctl_variable} + char(var_type_plain) + "#="},
        {"${#x}", std::string{ctl_variable} + char(var_type_length) + "x=" + ctl_end_variable},
        {"${x:-a b}", std::string{ctl_variable} + char(var_type_default | var_type_colon) +
                          "x=a b" + ctl_end_variable},
        {"${x##*}", std::string{ctl_variable} + char(var_type_trim_left_longest) + "x=*" +
                        ctl_end_variable},
        {"$$x", std::string{ctl_variable} + char(var_type_plain) + "$=x"},
        {"$((1+$((2))))", std::string{ctl_arith} + " 1+(2)" + ctl_end_arith},
        {"a$", "a$"},
    };
    for (const auto& f : forms) {
        auto* c = simple(parse(f.text));
        EXPECT_EQ(word(c->arguments), f.encoded) << f.text;
        // Each parse leaves its string pushed, so it is popped before the next form.
        pop_all_sources();
    }
}

// The redirections form a list in the order written, and the checks below walk it one by one.
TEST_F(parser_test, redirections) {
    auto* c = simple(parse("echo 12>x 2>&1 2>&- <>f 3<&y"));
    // Only a single digit right before the operator names a descriptor. "12" is therefore an
    // ordinary argument, and ">x" falls back to descriptor 1.
    EXPECT_EQ(word(c->arguments->next), "12");
    redirection_node* r = c->redirections;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, node_kind::redirect_output);
    EXPECT_EQ(r->fd, 1);
    r = r->next;
    EXPECT_EQ(r->kind, node_kind::dup_output);
    EXPECT_EQ(r->fd, 2);
    // A digit after ">&" is resolved while parsing: it goes into duplicate and target stays null.
    EXPECT_EQ(r->duplicate, 1);
    EXPECT_EQ(r->target, nullptr);
    r = r->next;
    // For "2>&-" a duplicate of -1 stands for closing the descriptor.
    EXPECT_EQ(r->duplicate, -1);
    r = r->next;
    EXPECT_EQ(r->kind, node_kind::redirect_read_write);
    // Without a digit, "<>" defaults to descriptor 0, whereas ">" defaulted to 1.
    EXPECT_EQ(r->fd, 0);
    r = r->next;
    // A target that is not a digit or "-" is expanded when it runs.
    EXPECT_EQ(r->kind, node_kind::dup_input);
    EXPECT_EQ(word(r->target), "y");
}

// Bodies are read in the order of their operators, first E and then Q. "<<-" strips all leading
// tabs from body lines and from the marker line, so "\t\tb" becomes "b". Quoting the marker makes
// the second body literal.
TEST_F(parser_test, here_document_bodies) {
    auto* c = simple(parse("cat <<-E <<'Q'\n\ta\n\t\tb\n\tE\n$x `y`\nQ \nQ\n"));
    redirection_node* r = c->redirections;
    EXPECT_EQ(r->kind, node_kind::here_document_expanded);
    EXPECT_EQ(word(r->target), "a\nb\n");
    r = r->next;
    EXPECT_EQ(r->kind, node_kind::here_document_literal);
    // A marker line with a trailing blank is body; the literal body is raw.
    EXPECT_EQ(word(r->target), "$x `y`\nQ \n");
    // The marker at the end of input without a newline does not end it.
    c = simple(parse("cat <<E\nx\nE"));
    // The last line is kept as body text and no error is raised, so the final E appears in the
    // result without a newline.
    EXPECT_EQ(word(c->redirections->target), "x\nE");
}

TEST_F(parser_test, grammar_shapes) {
    // for without "in" runs over "$@".
    node* n = parse("for x do echo; done");
    // The kind is asserted before the downcast, because going on with the wrong node type would
    // read unrelated fields.
    ASSERT_EQ(n->kind, node_kind::for_loop);
    auto* f = static_cast<for_node*>(n);
    EXPECT_EQ(word(f->words), std::string{ctl_variable} + char(var_type_plain | var_type_quoted) +
                                  "@=");
    // A case item may have an empty body.
    n = parse("case a in a) ;; b|c) echo;; esac");
    ASSERT_EQ(n->kind, node_kind::case_clause);
    auto* item = static_cast<case_node*>(n)->items;
    // An empty body is a null pointer, which code walking the items has to expect.
    EXPECT_EQ(item->body, nullptr);
    // The alternatives b and c of one item are chained through next, so the second item's second
    // pattern is "c".
    EXPECT_EQ(word(item->next->patterns->next), "c");
    // "&" turns a pipeline into a background one; lists chain to the right.
    n = parse("a | b & c; d");
    ASSERT_EQ(n->kind, node_kind::command_sequence);
    auto* seq = static_cast<binary_node*>(n);
    // The tree is sequence(a | b in the background, sequence(c, d)): "&" separates commands just
    // as ";" does, and the flag sits on the pipeline node.
    EXPECT_TRUE(static_cast<pipeline_node*>(seq->left)->background);
    EXPECT_EQ(seq->right->kind, node_kind::command_sequence);
    // Trailing redirections: kept by a subshell, wrapped around others.
    n = parse("(a) >x");
    EXPECT_NE(static_cast<redirected_node*>(n)->redirections, nullptr);
    // A brace group gets an extra node of kind redirected around it to hold the redirection.
    EXPECT_EQ(parse("{ a; } >x")->kind, node_kind::redirected);
}

// These aliases share one table that outlives a single parse, and each covers one rule: trailing
// blank, plain value, self reference and empty value.
TEST_F(parser_test, aliases) {
    set_alias("ll", "ls -l ");
    set_alias("w", "word");
    set_alias("self", "self -F");
    set_alias("none", "");
    // "ls -l " ends in a blank, so the following word is looked up too and w becomes "word". That
    // value has no trailing blank, so the lookup ends before x. The arguments are ls, -l, word, x.
    auto* c = simple(parse("ll w x"));
    EXPECT_EQ(word(c->arguments), "ls");
    EXPECT_EQ(word(c->arguments->next->next), "word");   // after a value ending in a blank
    EXPECT_EQ(word(c->arguments->next->next->next), "x");
    pop_all_sources();
    c = simple(parse("self x"));
    EXPECT_EQ(word(c->arguments), "self");   // expands once only
    EXPECT_EQ(word(c->arguments->next), "-F");
    pop_all_sources();
    // An empty value leaves nothing behind, so the next word moves up and becomes the command.
    c = simple(parse("none echo y"));
    EXPECT_EQ(word(c->arguments), "echo");
    pop_all_sources();
    // TearDown does not touch aliases, so they are removed here; otherwise later tests would have
    // words such as "w" replaced.
    remove_all_aliases();
}

}  // namespace
