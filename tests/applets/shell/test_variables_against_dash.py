"""Variables, positional parameters and options beside dash, with the
machinery of the differential table (test_dash_differential.py)."""
import pytest

from test_dash_differential import (DASH, Case, _as_bytes, _sanitizer_env, dash_shell, house_form,
                                    kestrix_shell, run_case)

assert dash_shell and kestrix_shell   # fixtures, used by name below

CASES = [
    Case("readonly-assignment", 'readonly x=1; x=2; echo no'),
    Case("readonly-unset-is-silent", 'readonly x=1; unset x; echo "$? $x"', out="1 1\n", err="",
         status=0, why="unset of a read-only variable fails with status 1 and no message"),
    Case("readonly-listing", 'readonly r="a b" s; readonly -p; readonly'),
    # (the sanitizer build passes its *SAN_OPTIONS through the environment)
    Case("export-listing", 'export A="it\'s" B; export | grep -v SAN_OPTIONS; export -p | grep " B$"'),
    Case("export-bad-name", 'export 1x=2; echo no'),
    Case("export-reaches-children", 'X=1; export X; Y=2 sh -c \'echo "$X $Y ${Z-none}"\'; Z=3'),
    Case("allexport", 'set -a; v=1; sh -c \'echo "${v-unset}"\'; set +a; w=2; sh -c \'echo "${w-unset}"\''),
    Case("ifs-not-imported", 'echo "[$IFS]"; x="a b"; set -- $x; echo $#', env={"IFS": "x"}),
    Case("set-listing-quotes", 'x="it\'s"; y=; set | grep -e "^x=" -e "^y="'),
    Case("set-dash-and-double-dash", 'set -- a b; set -x; set -; echo "[$-] $#"; set --; echo $#'),
    Case("set-replaces-parameters", 'set a "b c"; echo "$# $2"; set -e; echo "$# $-"'),
    Case("set-bad-option", 'set -o bogus; echo no', out="", status=2,
         err="sh: set: line 1: illegal option -o bogus\n",
         why="the option messages are in lower case, as the builtins' option scanner writes them"),
    Case("set-o-vi-stays-off", 'set -o vi; set -o | grep "^vi"', out="vi              off\n",
         err="", status=0, why="vi is accepted and switched off again; the listing is this shell's"),
    Case("local-restores", 'f() { local x=2 y; echo "$x ${y-unset}"; x=3; y=4; }; x=1; f; echo "$x ${y-unset}"'),
    Case("local-options", 'f() { local -; set -eu; echo "[$-]"; }; f; echo "[$-]"'),
    Case("local-in-recursion", 'f() { local n=$1; [ $n -gt 0 ] && f $((n-1)); echo $n; }; f 3'),
    Case("unset-keeps-builtin-record", 'unset PATH; echo ${PATH-unset}; x=1; unset x; echo ${x-gone}'),
    Case("unset-function-forms", 'f() { echo f; }; f=1; unset f; f; unset -f f; f; echo $?'),
    Case("unset-function-when-no-variable", 'f() { echo f; }; unset f; f; echo $?', out="127\n",
         err="sh: line 1: f: not found\n", status=0,
         why="unset without -f also removes the function when no variable of that name exists"),
    Case("shift-and-params", 'set -- a b c d; shift 2; echo "$# $*"; shift 0; echo $#; shift x; echo no'),
    Case("getopts-restart-with-args", 'getopts a o -a; echo "$o $OPTIND"; OPTIND=1; '
                                      'getopts b o -b; echo "$o $OPTIND"'),
    Case("all-parameters-empty-ifs", 'IFS=; printf "<%s>" $* "$*" $@ x$@y; echo', args=("a", "b c", "")),
    Case("special-parameters", 'echo "$# $?"; false; echo $?; sleep 0 & [ "$!" -gt 0 ] && echo bg; '
                               '[ "$$" -gt 0 ] && echo pid', args=("a", "b")),
]


@pytest.mark.parametrize("case", CASES, ids=[c.id for c in CASES])
def test_variables_against_dash(case, kestrix_shell, dash_shell, tmp_path):
    workdir = tmp_path / "w"
    expected = [case.out, case.err, case.status]
    if DASH in expected:
        out, err, status = run_case(dash_shell, case, workdir)
        dash_result = [out, house_form(err, case), status]
        expected = [dash_result[i] if e is DASH else e for i, e in enumerate(expected)]
    expected = [_as_bytes(e) if i < 2 else e for i, e in enumerate(expected)]
    got = list(run_case(kestrix_shell, case, workdir, _sanitizer_env()))
    assert got == expected, case.why or "dash agrees here"
