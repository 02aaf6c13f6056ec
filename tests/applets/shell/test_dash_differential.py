"""The shell beside dash: one table of scripts, each run by both shells.

A case gives the script, how it is started (-c with "sh" as $0, a script
file, or standard input), its arguments, standard input, environment and the
files of its working directory.  Standard output, standard error and the exit
status are compared.  A field left as DASH takes dash's actual result of the
same run; a field given explicitly is where this shell deliberately behaves
otherwise, and the case's `why` says how and why.

dash's diagnostics are rewritten into this shell's form before comparing,
one systematic difference rather than a note on every case: dash writes
"NAME: LINE: [BUILTIN: ]TEXT" and capitalises "Syntax error"; this shell
writes the shell name, then the name of the builtin or script being run when
it differs, then "line N" whenever a builtin runs or a script (or -c with an
explicit $0) is being read, then the text, with "syntax error" in lower case.
Commands read from standard input carry no line number unless a builtin
reports.
"""
import dataclasses
import os
import pathlib
import re
import shutil
import signal
import subprocess

import pytest

import kx

DASH_BIN = shutil.which("dash")
DASH = object()          # "whatever dash does in the same run"
TIMEOUT = 60
BUILTIN_NAMES = {
    ".", ":", "[", "[[", "alias", "bg", "break", "cd", "chdir", "command", "continue", "echo",
    "eval", "exec", "exit", "export", "false", "fg", "getopts", "hash", "help", "jobs", "kill",
    "let", "local", "pwd", "read", "readonly", "return", "set", "shift", "source", "test",
    "times", "trap", "true", "type", "ulimit", "umask", "unalias", "unset", "wait"}


@dataclasses.dataclass
class Link:
    target: str


@dataclasses.dataclass
class Case:
    id: str
    script: str
    mode: str = "c"              # "c": sh -c SCRIPT sh ARGS; "file": sh script ARGS; "stdin"
    args: tuple = ()
    stdin: object = None
    env: dict = None
    files: dict = None           # name: text | (text, mode) | Link | None (a directory)
    ignore: tuple = ()           # signals ignored when the shell starts
    out: object = DASH
    err: object = DASH
    status: object = DASH
    why: str = ""

    def __post_init__(self):
        explicit = [f for f in ("out", "err", "status") if getattr(self, f) is not DASH]
        assert not explicit or self.why, f"{self.id}: an explicit expectation needs its reason"


def big_heredoc(quoted):
    line = "0123456789 $x \\$ \\\\ abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
    marker = "'END'" if quoted else "END"
    body = line * 2000          # about 150 KiB: more than two pipe capacities
    return f"x=expanded\ncat <<{marker} | cksum\n{body}END\ncat <<{marker}\n{body}END\necho after\n"


CASES = [
    # ---- field splitting and IFS
    Case("split-default", 'x="  a  b  "; set -- $x; echo $#; printf "[%s]" "$@"; echo'),
    Case("split-colon-empty-field", 'IFS=:; x=a::b; set -- $x; echo $#; printf "[%s]" "$@"; echo'),
    Case("split-ifs-empty", 'IFS=; x="a b  c"; set -- $x; echo $#'),
    Case("split-ifs-unset", 'unset IFS; x="  a  b "; set -- $x; echo $#; echo "$1|$2"'),
    Case("split-mixed-white-and-colon",
         'IFS=" :"; x=" a : b :: c "; set -- $x; printf "[%s]" "$@"; echo'),
    Case("split-trailing-nonwhite", 'IFS=x; v=axbxxc; set -- $v; echo $#; echo "[$3]"; v=ax; set -- $v; echo $#'),
    Case("star-joins-with-first-ifs", 'IFS=:-; set -- a b c; echo "$*"; x="$*"; echo "$x"; IFS=; echo "$*"'),
    Case("at-empty-and-star-empty", 'set --; set -- "$@"; echo $#; set -- "$*"; echo $#'),
    Case("at-keeps-empty-params", 'set -- "a b" "" c; for i in "$@"; do echo "[$i]"; done; set -- $*; echo $#',
         args=()),
    Case("positional-from-args", 'echo "$#:$1:$2:$3"', args=("one", "two words", "")),
    Case("cmdsub-newlines", 'set -- $(printf "x\\n\\ny\\n\\n\\n"); echo $#; echo "$(printf "x\\n\\n")|"'),
    Case("glob-and-quoted-glob", 'x="*"; echo $x; echo "$x"; echo "a"* \\*', files={"a1": "", "a2": "", "b": ""}),
    Case("glob-dot-files", 'echo .*; echo *', files={".h": "", "v": ""}),
    Case("glob-no-match-and-brackets", 'echo nomatch* "q"* [ab] [!a] [a', files={"a": "", "b": ""}),
    Case("glob-in-directory", 'echo d/*.c d/[xy]*', files={"d": None, "d/x.c": "", "d/y.h": "",
                                                          "d/z.c": ""}),
    Case("tilde-forms", 'echo ~ ~/x "~" x~ a=~/b; v=~/c:~; echo $v; echo ~nosuchuserhere',
         env={"HOME": "/home/h"}),

    # ---- quoting
    Case("quote-backslashes", r'''printf '%s\n' 'a\b' "a\b" a\\b "\$x" '$x' "\`" "\"" a\ b "\q"'''),
    Case("quote-nesting", '''echo "a'b" 'a"b' "$(echo 'q"')" \\' "x""y"'z' '''),
    Case("quote-braces", 'x=1; echo "${x}" "$x"y \'${x}\' "\\${x}" ${x}z'),
    Case("quote-empty-words", 'echo ""; echo \'\' x; set -- "" ""; echo $#; set -- $e "$e"; echo $#'),
    Case("quote-newline-in-double", 'printf "%s\\n" "a\nb"'),
    Case("quote-backquote-nesting", 'echo `echo \\`echo nested\\``; echo "`echo "a  b"`"'),
    Case("quote-line-continuation", 'echo a\\\nb "c\\\nd"'),
    Case("quote-dollar-single", "echo $'x' \"$\" $"),
    Case("quote-cmdsub-inner-quotes", 'echo "$(echo "inner  quotes")" $(echo "x  y")'),

    # ---- parameter expansion
    Case("param-default", 'x=; echo "${x:-d}" "${x-d}" "${y-d}" "${y:-d}"'),
    Case("param-alternative", 'x=v; e=; echo "${x:+a}" "${x+a}" "${y+a}|" "${e:+a}|" "${e+a}"'),
    Case("param-assign", 'echo ${y:=v} $y; echo ${z=w} $z; e=; echo "${e=no}|" ${e:=yes} $e'),
    Case("param-error-unset", 'echo ${x?}; echo no'),
    Case("param-error-null", 'x=; echo ${x:?}'),
    Case("param-error-message", 'x=; echo ${x:?custom text here}'),
    Case("param-assign-to-positional", 'echo ${1=v}'),
    Case("param-trims", 'x=abcabc; echo ${#x} ${x#*b} ${x##*b} ${x%b*} ${x%%b*} ${x#z} ${x%}'),
    Case("param-trims-paths", 'x=/a/b/c.tar.gz; echo ${x##*/} ${x%.*} ${x%%.*} ${x#/} ${x%/*}'),
    Case("param-trims-quoted-pattern", 'x="a*b"; echo ${x#"a*"} ${x#a\\*} "${x%"*b"}" "${x%*b}"'),
    Case("param-counts", 'echo ${#} ${#1} $# "${10-unset}" ${3} "${#*}"', args=("a", "bcd", "e")),
    Case("param-ten-and-more", 'echo $10 ${10} ${11}', args=tuple("abcdefghijk"),
         out="j j k\n", why="$10 is the tenth parameter here, not $1 followed by 0"),
    Case("param-length-unset-nounset", 'unset x; echo ${#x}; set -u; echo ${#x}; echo no'),
    Case("param-nounset", 'set -u; echo ${x-ok}; echo $nope; echo no'),
    Case("param-pid-same-in-subshell", '[ "$$" = "$(echo $$)" ] && echo same; (echo $$) | grep -qx "$$" && echo too'),
    Case("param-options-letters", 'echo "[$-]"; set -e -u -C; echo "[$-]"'),
    Case("param-nested-operands", 'echo "${x:-$(echo sub)}" "${x:-\'q\'}" ${x:-"a  b"} ${x:-a  b}'),
    Case("param-alternative-splits", 'x="a b"; for i in ${x:+$x}; do echo $i; done; for i in "${x:+$x}"; do echo $i; done'),
    Case("param-special", 'f() { echo $#; }; set -- a b; f "$@" "$*"; false; echo $?; true; echo $?'),
    Case("param-bad-substitution-in-trim", 'x=abc; p="b*"; echo ${x#a$p} ${x%"$p"}'),

    # ---- here-documents
    Case("heredoc-unquoted", 'x=v\ncat <<EOF\na $x \\$x `echo c` $(echo d) \\\\ \\"q\\"\ncont\\\ninued\nEOF\n'),
    Case("heredoc-quoted", "x=v\ncat <<'EOF'\n$x `no` \\$ \\\\\nEOF\ncat <<E\"O\"F\n$x\nEOF\n"),
    Case("heredoc-strip-tabs", 'cat <<-EOF\n\ta\n\t\tb\n  c\n\tEOF\necho done\n'),
    Case("heredoc-marker-needs-whole-line", 'cat <<EOF\nx\nEOF \n EOF\nEOF\n'),
    Case("heredoc-two-on-one-line", 'cat <<A; cat <<B\n1\nA\n2\nB\necho end\n'),
    Case("heredoc-into-read", 'read a b <<EOF\n1 2 3\nEOF\necho "$a/$b"\n'),
    Case("heredoc-in-function", 'f() {\ncat <<EOF\nin $1\nEOF\n}\nf one; f two\n'),
    Case("heredoc-in-cmdsub", 'x=$(cat <<EOF\nsub\nEOF\n); echo "$x"\n'),
    Case("heredoc-unterminated", 'cat <<EOF\nabc\n'),
    Case("heredoc-big-unquoted", big_heredoc(False), mode="file"),
    Case("heredoc-big-quoted", big_heredoc(True), mode="file"),
    Case("heredoc-expanded-marker", 'cat <<$x\nfoo\n$x\necho end\n',
         out="", status=2, err="sh: line 1: syntax error: Illegal eof marker for << redirection\n",
         why="a here-document marker with an expansion in it is refused"),

    # ---- arithmetic
    Case("arith-operators",
         'echo $((1+2*3)) $((10-2-3)) $((7/2)) $((-7%3)) $((1<<4)) $((-8>>1)) $((010)) $((0x10)) '
         '$((5>3)) $((!0)) $((~0)) $((1?2:3)) $((3&5|8^1)) $(( (1+2)*3 )) $((1==1)) $((2!=2))'),
    Case("arith-assignments",
         'x=5; echo $((x+=2)) $x $((x*=2)) $((x-=4)) $((x/=2)) $((x%=4)) $((x<<=2)) $((x>>=1)) '
         '$((x|=1)) $((x&=3)) $((x^=1)) $x'),
    Case("arith-variables", 'x=; echo $((x+1)); unset x; echo $((x+1)); y=7; echo $((y)) $(($y*2))'),
    Case("arith-loop", 'i=0; s=0; while [ $i -lt 100 ]; do i=$((i+1)); s=$((s+i)); done; echo $i $s'),
    Case("arith-32-bit", 'echo $((2147483647+1)) $((-2147483648-1)) $((65536*65536)) $((1<<33)) '
         '$((99999999999)) $((-2147483648))',
         out="-2147483648 2147483647 0 2 2147483647 -2147483648\n",
         why="arithmetic is 32-bit on every target; shift counts are taken modulo 32; a literal "
             "above INT_MAX saturates as the 32-bit target's strtol does, except that "
             "-2147483648 is the most negative value"),
    Case("arith-most-negative", 'x=$((-2147483647-1)); echo $((x/-1)) $((x%-1))',
         out="-2147483648 0\n", why="32-bit: the quotient wraps instead of trapping"),
    Case("arith-power-and-increments", 'echo $((2**10)) $((2**3**2)); x=5; echo $((x++)) $x $((++x)) $((x--)) $((--x))',
         out="1024 512\n5 6 7 7 5\n", err="", status=0,
         why="** and the increment operators are supported"),
    Case("arith-value-is-expression", 'x=3+4; echo $((x*2))', out="14\n", err="", status=0,
         why="a variable's value is itself evaluated as an expression"),
    Case("arith-recursion", 'x=x; echo $((x)); echo no', out="", status=2,
         err="sh: line 1: expression recursion loop detected\n",
         why="a variable whose value names itself is detected"),
    Case("arith-divide-by-zero", 'echo $((1/0)); echo no', out="", status=2,
         err="sh: line 1: divide by zero\n", why="the message names only the fault"),
    Case("arith-negative-exponent", 'echo $((2**-1))', out="", status=2,
         err="sh: line 1: exponent less than 0\n", why="** is supported; a negative exponent is an error"),
    Case("arith-syntax-error", 'echo $((1+)); echo no', out="", status=2,
         err="sh: line 1: syntax error: 1+\n", why="the message quotes the whole expression"),
    Case("arith-no-short-circuit", 'echo $((0 && (y=5))) $y', out="0 5\n", err="", status=0,
         why="both sides of && and || are evaluated, so the assignment happens"),
    Case("let", 'let x=2+3 y=x*2; echo $x $y $?; let 0; echo $?; let 1; echo $?; let; echo $?',
         out="5 10 0\n1\n0\n2\n", err="sh: let: line 1: expression expected\n", status=0,
         why="let is a builtin here"),

    # ---- traps and signals
    Case("trap-exit", 'trap "echo bye" EXIT; echo hi; exit 3'),
    Case("trap-exit-sets-status", 'trap "echo in trap; exit 5" EXIT; exit 3'),
    Case("trap-exit-sees-status", 'trap \'echo "exit $?"\' EXIT; false'),
    Case("trap-exit-after-errexit", 'trap "echo trapped" EXIT; set -e; false; echo no'),
    Case("trap-int", 'trap "echo got INT" INT; kill -INT $$; echo after $?'),
    Case("trap-term", 'trap "echo term" TERM; kill -TERM $$; echo after'),
    Case("trap-hup-keeps-status", 'trap "false" HUP; true; kill -HUP $$; echo $?'),
    Case("trap-listing", 'trap "echo x" INT; trap; trap - INT; trap; trap "echo a" INT TERM; '
                         'trap "echo \'q\'" EXIT; trap; trap "" HUP; trap'),
    Case("trap-reset-one-operand", 'trap "echo x" TERM; trap TERM; trap; kill -TERM $$; echo no'),
    Case("trap-bad-signal", 'trap x 200; echo no', out="", status=2,
         err="sh: trap: line 1: 200: bad trap\n",
         why="a bad signal is a shell error of a special builtin, which ends the script"),
    Case("trap-not-in-subshell", 'trap "echo parent" EXIT; (echo sub; exit 1); echo $?; (trap)'),
    Case("trap-subshell-own-exit", '(trap "echo child exit" EXIT; echo in); echo out'),
    Case("trap-ignored-at-start-stays", 'trap "echo caught" TERM; kill -TERM $$; echo alive',
         ignore=(signal.SIGTERM,)),
    Case("trap-ignore-inherited", 'trap "" TERM; sh -c \'kill -TERM $$; echo child alive\'; echo parent'),
    Case("trap-interrupts-wait", 'trap "echo got" HUP; sleep 60 & s=$!; (sleep 1; kill -HUP $$) & '
                                 'wait $s; echo $?; kill $s'),
    Case("signal-self-term", 'kill -TERM $$; echo no'),
    Case("signal-self-kill", 'kill -9 $$; echo no'),
    Case("signal-status-background", 'sleep 10 & kill $!; wait $!; echo $?'),
    Case("signal-status-killed", 'sleep 10 & kill -9 $!; wait $!; echo $?'),
    Case("signal-status-foreground", 'sh -c \'kill -TERM $$\'; echo $?; sh -c \'kill -INT $$\'; echo $?'),

    # ---- set -e
    Case("errexit-simple", 'set -e; false; echo no'),
    Case("errexit-tested-contexts", 'set -e; false || true; false && true; ! true; if false; then :; fi; '
                                    'while false; do :; done; until true; do :; done; echo yes'),
    Case("errexit-and-list-tail", 'set -e; true && false; echo no'),
    Case("errexit-function", 'set -e; f() { false; echo in-f; }; f; echo no'),
    Case("errexit-function-tested", 'set -e; f() { false; echo in-f; }; if f; then echo t; fi; f || echo or; echo end'),
    Case("errexit-cmdsub-assignment", 'set -e; x=$(false); echo no'),
    Case("errexit-pipeline", 'set -e; false | true; echo y; true | false; echo n'),
    Case("errexit-loop-body", 'set -e; for i in 1 2; do echo $i; false; done; echo n'),
    Case("errexit-case-body", 'set -e; case a in a) false;; esac; echo n'),
    Case("errexit-braces", 'set -e; { false; }; echo n'),
    Case("errexit-eval", 'set -e; eval "false; echo no"; echo no2'),
    Case("errexit-return", 'set -e; f() { return 1; }; f; echo no'),
    Case("errexit-subshell", 'set -e; (false); echo survived $?; (exit 3); echo $?',
         out="survived 1\n3\n", err="", status=0,
         why="errexit ends the subshell's own process; its failure is not a failing simple "
             "command of the parent"),
    Case("errexit-in-script-file", "set -e\necho one\nfalse\necho two\n", mode="file"),

    # ---- functions and local
    Case("function-args", 'f() { echo "$# $1 $2"; }; f a "b c"; echo $#', args=("x",)),
    Case("function-local", 'f() { local x=2 y; y=3; echo $x $y; }; x=1; y=1; f; echo $x $y'),
    Case("function-local-unset-before", 'f() { local v=in; echo $v; }; f; echo "${v-unset}"'),
    Case("function-local-nested", 'g() { echo "g sees $x"; x=g; }; f() { local x=f; g; echo "f has $x"; }; x=top; f; echo $x'),
    Case("function-local-options", 'f() { local -; set -e; }; f; case $- in *e*) echo on;; *) echo off;; esac'),
    Case("function-return", 'f() { return 7; echo no; }; f; echo $?; g() { false; return; }; g; echo $?'),
    Case("function-recursion", 'f() { [ $1 -le 0 ] && return; echo $1; f $(($1-1)); }; f 3'),
    Case("function-globals", 'f() { x=in; }; x=out; f; echo $x'),
    Case("function-redefined-while-running", 'f() { f() { echo new; }; echo old; }; f; f'),
    Case("function-before-builtin", 'cd() { echo my cd "$@"; }; cd /; type cd; unset -f cd; cd /; pwd'),
    Case("function-special-builtin-name", 'break() { :; }'),
    Case("function-dollar-zero-and-params", 'f() { echo $0 $#; }; f a b; echo $#', args=("p",)),
    Case("function-unset", 'f() { echo f; }; f; unset -f f; f; echo $?'),
    Case("loop-break-continue", 'for i in 1 2 3; do for j in a b; do [ $j = b ] && continue 2; '
                                '[ $i = 3 ] && break 2; echo $i$j; done; done; echo end'),
    Case("loop-for-positional", 'for x do echo "[$x]"; done', args=("a b", "c")),
    Case("loop-while-status", 'i=0; while [ $i -lt 3 ]; do i=$((i+1)); done; echo $?; '
                              'while false; do :; done; echo $?'),
    Case("dot-file-return", '. ./dotfile; echo "$? $v"', files={"dotfile": "v=dot\nreturn 4\necho no\n"}),
    Case("dot-file-args", '. ./dotfile a b; echo "$#"', args=("x",), files={"dotfile": 'echo "$# $1"\n'},
         out="2 a\n1\n", err="", status=0,
         why="operands after the file are its positional parameters while it runs"),
    Case("dot-file-missing", '. ./nope; echo no', out="", status=2,
         err="sh: .: line 1: can't open ./nope\n",
         why="a dot file that cannot be opened is reported as the shell's own open failure"),
    Case("eval-forms", 'eval "echo a; echo b"; false; eval; echo $?; x=y; eval "$x=3"; echo $y',
         out="a\nb\n1\n3\n", err="", status=0,
         why="eval without operands leaves the status as it was"),
    Case("assignment-scopes", 'x=1 true; echo ${x-unset}; y=1 :; echo ${y-unset}; z=1; z=2 eval "echo \\$z"; echo $z'),
    Case("subshell-isolation", 'x=1; (x=2); echo $x; x=3 | true; echo $x; echo $(echo a; exit 3) $?'),
    Case("shift-too-many", 'set -- a b; shift; echo $1; shift 3; echo no'),

    # ---- read
    Case("read-fields", 'read x y; echo "[$x][$y]"', stdin="a b c\n"),
    Case("read-ifs-colon", 'IFS=: read x y z; echo "[$x][$y][$z]"', stdin="a::b\n"),
    Case("read-trims-white", 'read x; echo "[$x]"', stdin="  lead  trail  \n"),
    Case("read-nonwhite-trailing", 'IFS=, read a b; echo "[$a][$b]"', stdin="x, y ,\n"),
    Case("read-backslashes", 'read x; echo "[$x]"; read -r y; echo "[$y]"; read z; echo "[$z]"',
         stdin="a\\\nb\nc\\d\ne\\ f\n"),
    Case("read-end-of-input", 'read x; echo "$? [$x]"; read y; echo "$? [$y]"', stdin="noeol"),
    Case("read-too-few-fields", 'read a b c; echo "[$a][$b][$c]"', stdin="one\n"),
    Case("read-no-names", 'read; echo $?', stdin="x\n"),
    Case("read-nul-ignored", 'read x; echo "$x"', stdin=b"a\0b\n"),
    Case("read-prompt-not-terminal", 'read -p "prompt> " x; echo "[$x]"', stdin="v\n"),
    Case("read-loop", 'while read l; do echo "<$l>"; done; echo end', stdin="1\n 2 \n\n3"),
    Case("read-rest-of-script", 'read line\nthis line is data\necho "got $line"\ncat\nrest one\nrest two\n',
         mode="stdin", out="got this line is data\nrest one\nrest two\n", err="", status=0,
         why="commands read from a standard input that is not a terminal are read byte by "
             "byte, so read and the commands run see the rest of the script (dash reads ahead)"),
    Case("read-rest-of-script-dd", 'dd bs=1 count=11 2>/dev/null\nfirst data\necho after\n',
         mode="stdin", out="first data\nafter\n", err="", status=0,
         why="commands from a pipe are read a byte at a time, so what the script runs reads the "
             "rest of it (dash reads ahead)"),
    Case("read-temporary-ifs", 'IFS=- read a b; echo "[$a][$b]"; echo "[$IFS]"', stdin="p-q\n"),

    # ---- getopts
    Case("getopts-loop", 'while getopts abx: opt; do echo "$opt ${OPTARG-unset} $OPTIND"; done; '
                         'echo "end $opt $OPTIND"', args=("-a", "-b", "-x", "arg", "rest")),
    Case("getopts-combined", 'while getopts abc: o; do echo "$o ${OPTARG-} $OPTIND"; done',
         args=("-ab", "-cval", "-c", "v2", "--", "-a")),
    Case("getopts-illegal", 'getopts ab opt -c; echo "$? $opt ${OPTARG-unset}"'),
    Case("getopts-illegal-silent", 'getopts :ab opt -c; echo "$? $opt $OPTARG"'),
    Case("getopts-missing-arg", 'getopts a: opt -a; echo "$? $opt ${OPTARG-unset}"'),
    Case("getopts-missing-arg-silent", 'getopts :a: opt -a; echo "$? $opt $OPTARG"'),
    Case("getopts-end", 'getopts a opt -- -a; echo "$? $opt $OPTIND"; OPTIND=1; getopts a opt x; echo "$? $opt"'),
    Case("getopts-usage", 'getopts; echo no', out="no\n", status=0,
         err="sh: getopts: line 1: usage: getopts optstring var [arg]\n",
         why="the usage text is the shell's own; getopts is a regular builtin, so the script "
             "goes on"),
    Case("getopts-bad-optind", 'OPTIND=abc; echo no'),

    # ---- command search, hash, type, command, exec
    Case("hash-lists-found", 'hash; ls / >/dev/null; hash; type ls'),
    Case("hash-operands-and-reset", 'hash ls cat; hash; hash -r; hash; hash nope; echo $?'),
    Case("hash-relative-rehash", 'PATH=b:/usr/bin:/bin; prog; hash; cd b; hash',
         files={"b": None, "b/prog": ("#!/bin/sh\necho prog\n", 0o755)}),
    Case("hash-path-change-forgets", 'ls / >/dev/null; PATH=/bin:/usr/bin; hash; ls / > /dev/null; hash'),
    Case("type-forms", 'alias ll="ls -l"; f() { :; }; type if; type ll; type f; type :; type cd; type ls; type nope; echo $?'),
    Case("type-tracked", 'ls / >/dev/null; type ls'),
    Case("command-v-and-V", 'command -v cd; command -v ls; command -V cd; command -V ls; command -v nope; echo $?'),
    Case("command-skips-functions", 'ls() { echo func; }; ls /dev/null; command ls /dev/null; ls /dev/null'),
    Case("command-p", 'PATH=/nonexistent; command -p ls /dev/null; ls; echo $?'),
    Case("path-builtin-position", 'PATH=$PWD/d:%builtin:/usr/bin:/bin; pwd; cd /; echo cd-ok',
         files={"d": None, "d/pwd": ("#!/bin/sh\necho mine\n", 0o755)},
         out="mine\ncd-ok\n", err="", status=0,
         why="pwd is not a regular builtin: a program found before %builtin wins; cd is regular"),
    Case("script-without-interpreter", './script2 arg; echo $?', files={"script2": ('echo "from script $1"\nexit 4\n', 0o755)}),
    Case("exec-replaces", 'exec echo replaced; echo no'),
    Case("exec-redirection-stays", 'exec 3>out; echo x >&3; echo y >&3; exec 3>&-; cat out; echo z >&3; echo $?'),
    Case("exec-not-found", 'exec nope; echo no'),

    # ---- redirections
    Case("redir-create-append-input", 'echo a > f; echo b >> f; cat f; cat < f; wc -l < f'),
    Case("redir-noclobber", 'set -C; echo a > f; echo b > f; echo $?; echo c >| f; cat f; '
                            'echo d > /dev/null && echo null-ok'),
    Case("redir-read-write-truncates", 'echo data > f; cat <> f; wc -c < f; exec 5<>g; echo hi >&5; exec 5>&-; cat g',
         out="0\nhi\n", err="", status=0,
         why="<> opens with truncation, so an existing file is emptied"),
    Case("redir-order", '{ echo out; echo err >&2; } 2>&1 >f; echo ---; cat f'),
    Case("redir-close", 'echo a 2>&-; ls /nonexistent 2>&-; echo $?; { echo b >&3; } 3>&-; echo $?'),
    Case("redir-bad-fd-word", 'x=3; echo a >&$x; echo a >&x; echo no'),
    Case("redir-missing-input", 'cat < nope; echo $?; : < nope; echo no', out="2\n", status=2,
         err="sh: line 1: cannot open nope: no such file\n" * 2,
         why="the missing-file text is the shell's own"),
    Case("redir-nonexistent-directory", 'echo x > /nonexistent/f; echo $?; : > /nonexistent/f; echo no',
         out="2\n", status=2,
         err="sh: line 1: cannot create /nonexistent/f: nonexistent directory\n" * 2,
         why="the message for a missing directory is the shell's own text"),
    Case("redir-restores-descriptors", 'exec 3>f1; echo a >&3; { echo b >&3; } 3>f2; echo c >&3; cat f1 f2; '
                                       ': 4>f3; echo d >&4; echo $?'),
    Case("redir-dup-saved", 'exec 4>&1; echo via4 >&4; exec 1>&-; echo gone; echo back $? >&4',
         out="via4\nback 255\n", err="", status=0,
         why="echo reports a closed standard output by status 255, silently"),
    Case("redir-pipes", '{ echo a; echo b; } | { read x; read y; echo $y$x; }; echo hi | cat | tr h H'),
    Case("redir-compound", 'for i in 1 2; do echo $i; done > f; if true; then echo t; fi >> f; cat f; '
                           'while read l; do echo "<$l>"; done < f'),
    Case("redir-digits", 'echo x 2>f; cat f; echo y 12>g; cat g; ls 12 2>/dev/null; cat 12; true'),

    # ---- exit statuses
    Case("status-not-found", 'nope; echo $?; /no/such/path; echo $?'),
    Case("status-not-executable", './plain; echo $?; ./d; echo $?',
         files={"plain": ("echo x\n", 0o644), "d": None}),
    Case("status-exit-values", 'exit 300'),
    Case("status-negations", 'false; echo $?; ! false; echo $?; ! true; echo $?; false; exit'),
    Case("status-exit-illegal", 'exit 1x'),
    Case("status-exit-negative", 'exit -1'),
    Case("status-background-and-wait", '(exit 7) & wait $!; echo $?; sleep 0 & wait; echo $?; wait 99999; echo $?'),

    # ---- syntax errors
    Case("syntax-empty-then", 'if true; then fi'),
    Case("syntax-stray-paren", 'echo a )'),
    Case("syntax-for-variable", 'for 1 in a; do :; done'),
    Case("syntax-unterminated-quote", 'echo "unterminated'),
    Case("syntax-missing-brace", 'echo ${x', out="", status=2,
         err="sh: line 1: syntax error: Bad substitution\n",
         why="after the name only an operator or } may follow: the end of input there is a bad "
             "substitution, not a missing brace"),
    Case("syntax-missing-arith", 'echo $((1+2)'),
    Case("syntax-case-eof", 'case a in a) echo x;;'),
    Case("syntax-case-empty-item", 'case a in a) ;; b) echo b;; esac; echo ok'),
    Case("syntax-while-eof", 'while true; do', out="", status=2,
         err="sh: line 1: syntax error: end of file unexpected\n",
         why="where a command must stand, the token found is reported without an expectation"),
    Case("syntax-double-semicolon", 'echo a;;'),
    Case("syntax-backquote-eof", 'echo `echo'),
    Case("syntax-brace-eof", '{ echo a; '),
    Case("syntax-keyword-as-word", 'echo if then fi; \\if true; then echo x; fi'),
    Case("syntax-comment-and-hash", 'echo a#b # comment\necho c'),
    Case("syntax-line-in-script", "echo one\necho two\nif then\n", mode="file"),
    Case("syntax-error-in-stdin", "echo one\nif then\necho no\n", mode="stdin"),
    Case("syntax-error-in-eval", 'eval "if"; echo no', out="", status=2,
         err="sh: eval: line 1: syntax error: end of file unexpected\n",
         why="as syntax-while-eof: a missing command carries no expectation"),
    Case("command-not-found-in-script", "echo one\n\nnope\necho $?\n", mode="file"),

    Case("set-o-listing", 'set -eu; set -o vi; set -o', out="Current option settings\nerrexit         on\nnoglob          off\nignoreeof       off\ninteractive     off\nmonitor         off\nnoexec          off\nstdin           off\nxtrace          off\nverbose         off\nnoclobber       off\nallexport       off\nnotify          off\nnounset         on\nvi              off\n", err="", status=0,
         why="the listing shows this shell's own options; vi is accepted and stays off"),

    # ---- builtin utilities
    Case("cd-logical-and-physical", 'cd l; pwd; echo "$PWD"; cd ..; pwd; cd l; cd -P ..; pwd; cd "$OLDPWD"; pwd -P',
         files={"real": None, "real/sub": None, "l": Link("real/sub")}),
    Case("cd-dash", 'cd /usr; cd /; cd -; echo "$PWD $OLDPWD"'),
    Case("cd-double-slash", 'cd //; echo $PWD; cd ///; echo $PWD; cd //usr/; echo $PWD'),
    Case("cd-cdpath", 'CDPATH=$PWD/c; cd x; pwd; cd "$OLDPWD"; CDPATH=:$PWD/c; cd y; echo $?',
         files={"c": None, "c/x": None, "y": None, "c/y": None}),
    Case("cd-failure", 'cd /nonexistent; echo $?'),
    Case("cd-home", 'cd; pwd; HOME=/usr cd; pwd', env={"HOME": "/"}),
    Case("umask-forms", 'umask 022; umask; umask -S; umask g-w; umask; umask 0777; umask -S; umask 8; echo $?'),
    Case("ulimit-set-and-show", 'ulimit -n 64; ulimit -n; ulimit -Sn; ulimit -c unlimited; ulimit -c'),
    Case("ulimit-bad-number", 'ulimit -n abc; echo $?'),
    Case("ulimit-too-many", 'ulimit -a 5; echo $?'),
    Case("ulimit-overflow", 'ulimit -f 99999999999999999999999; echo $?', out="2\n", status=0,
         err="sh: ulimit: line 1: bad number\n",
         why="a value that does not fit the limit is refused as a bad number"),
    Case("echo-builtin", 'echo -n a; echo -e "b\\tc"; echo "d\\te"; echo -; echo -x -n',
         out="ab\tc\nd\\te\n-\n-x -n\n", err="", status=0,
         why="echo interprets escapes only with -e"),
    Case("echo-closed-output", 'echo x >&-; echo $?', out="255\n", err="", status=0,
         why="echo reports a closed standard output by status 255, silently"),
    Case("test-builtins", '[ 1 -lt 2 ] && echo lt; test -z "" && echo z; [ a = b ]; echo $?; '
                          '[[ a = a ]] && echo dbl; [ 1 -eq x ]; echo $?; [ a; echo $?',
         out="lt\nz\n1\ndbl\n2\n2\n", err="[: x: bad number\n[: missing ]\n", status=0,
         why="[[ is a builtin here; the test routine words its own messages"),

    # ---- jobs without a terminal
    Case("jobs-listing", 'sleep 1 & jobs; jobs -p > p; [ "$(cat p)" = "$!" ] && echo pid-ok'),
    Case("jobs-kill-percent", 'sleep 10 & kill %1; wait $!; echo $?', out="143\n",
         err="Terminated\n", status=0,
         why="without job control a job has no process group of its own: kill %N signals its "
             "process (dash signals a group that does not exist)"),
    Case("jobs-fg-without-job-control", 'sleep 1 & fg %1'),
    Case("jobs-no-such-job", 'wait %5'),
]


def _write_files(workdir, files):
    if workdir.exists():
        shutil.rmtree(workdir)
    workdir.mkdir(parents=True)
    for name, spec in (files or {}).items():
        path = workdir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if spec is None:
            path.mkdir(exist_ok=True)
        elif isinstance(spec, Link):
            path.symlink_to(spec.target)
        else:
            text, mode = spec if isinstance(spec, tuple) else (spec, 0o644)
            path.write_bytes(text.encode() if isinstance(text, str) else text)
            path.chmod(mode)


def _as_bytes(data):
    return data.encode() if isinstance(data, str) else (data or b"")


def run_case(shell_argv, case, workdir, extra_env=None):
    """Runs the case with the shell started as shell_argv (its last element
    the shell's path); returns (stdout, stderr, status), stderr with the
    shell's path shown as "sh"."""
    _write_files(workdir, case.files)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(workdir), "LC_ALL": "C"}
    env.update(extra_env or {})
    env.update(case.env or {})
    stdin = _as_bytes(case.stdin)
    if case.mode == "c":
        argv = shell_argv + ["-c", case.script, "sh", *case.args]
    elif case.mode == "file":
        (workdir / "script").write_text(case.script)
        argv = shell_argv + ["script", *case.args]
    else:
        argv = shell_argv + ["-s", *case.args] if case.args else list(shell_argv)
        stdin = case.script.encode() + stdin

    def start():
        for sig in case.ignore:
            signal.signal(sig, signal.SIG_IGN)
    proc = subprocess.run(argv, input=stdin, capture_output=True, timeout=TIMEOUT, env=env,
                          cwd=workdir, preexec_fn=start)
    err = proc.stderr.replace(shell_argv[-1].encode() + b": ", b"sh: ")
    return proc.stdout, err, proc.returncode


def house_form(err, case):
    """dash's diagnostics in this shell's form (see the module comment)."""
    shell_name = b"script" if case.mode == "file" else b"sh"

    def rewrite(m):
        name, line, rest = m.group(1), m.group(2), m.group(3)
        command = None
        head, sep, tail = rest.partition(b": ")
        if sep and head.decode(errors="replace") in BUILTIN_NAMES:
            command, rest = head, tail
        elif case.mode != "stdin":
            command = shell_name
        if rest.startswith(b"Syntax error: "):
            rest = b"syntax error: " + rest[len(b"Syntax error: "):]
        parts = [name]
        if command is not None:
            if command != name:
                parts.append(command)
            parts.append(b"line " + line)
        return b": ".join(parts + [rest])

    return re.sub(rb"^(" + shell_name + rb"): (\d+): (.*)$", rewrite, err, flags=re.M)


@pytest.fixture(scope="module")
def kestrix_shell(bindir):
    return kx.command(bindir, "sh")


@pytest.fixture(scope="module")
def dash_shell(tmp_path_factory):
    if not DASH_BIN:
        pytest.skip("dash is not installed (tools/deps/test-shell.txt)")
    link = tmp_path_factory.mktemp("dash") / "sh"
    link.symlink_to(DASH_BIN)
    return [str(link)]


def _sanitizer_env():
    return {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_against_dash(case, kestrix_shell, dash_shell, tmp_path):
    workdir = tmp_path / "w"
    expected = [case.out, case.err, case.status]
    if DASH in expected:
        out, err, status = run_case(dash_shell, case, workdir)
        dash_result = [out, house_form(err, case), status]
        expected = [dash_result[i] if e is DASH else e for i, e in enumerate(expected)]
    expected = [_as_bytes(e) if i < 2 else e for i, e in enumerate(expected)]
    got = list(run_case(kestrix_shell, case, workdir, _sanitizer_env()))
    assert got == expected, case.why or "dash agrees here"
