"""Start-up and input: the profiles a login shell reads, the interactive
banner, the end-of-file policy, the mail check, and input that is not tidy
text (NUL bytes, a long line without a newline)."""
import os
import subprocess

import pytest

import kx

BANNER = b"built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n"


def sh(bindir, *args, input=b"", env=None, cwd=None):
    env = dict({"PATH": "/usr/bin:/bin"}, **(env or {}))
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    return subprocess.run(kx.command(bindir, "sh", *args), input=input, capture_output=True,
                          timeout=60, env=env, cwd=cwd)


def test_script_input_drops_nul_bytes_and_keeps_long_lines(bindir, tmp_path):
    script = tmp_path / "s"
    word = "x" * 10000
    script.write_bytes(b"ec\0ho a\0b\n" + b"echo " + word.encode())   # no final newline
    r = sh(bindir, str(script))
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"ab\n" + word.encode() + b"\n"


def test_login_shell_reads_etc_profile_then_home_profile_not_the_current_directory(bindir,
                                                                                    tmp_path):
    home, work = tmp_path / "home", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    (home / ".profile").write_text("echo home profile\n")
    (work / ".profile").write_text("echo wrong profile\n")
    with kx.Sandbox(bindir, etc={"profile": "echo etc profile\n"}) as sb:
        env = {"PATH": "/usr/bin:/bin", "HOME": str(home)}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        r = sb.run(kx.command(bindir, "sh", "-l", "-c", "echo command"), env=env, cwd=str(work))
    assert (r.returncode, r.stderr) == (0, b""), r
    assert r.stdout == b"etc profile\nhome profile\ncommand\n"


def test_banner_once_and_errors_do_not_end_an_interactive_shell(bindir):
    r = sh(bindir, "-i", input=b"set +i; set -i; if then\necho still here\nexit 3\n",
           env={"PS1": "", "PS2": ""})
    assert r.stdout.count(BANNER) == 1, r.stdout
    assert b"still here\n" in r.stdout
    assert b'syntax error: "then" unexpected' in r.stderr
    assert r.returncode == 3


def test_ignoreeof_reminds_then_gives_up_after_fifty_ends(bindir):
    r = sh(bindir, "-i", "-o", "ignoreeof", input=b"", env={"PS1": ""})
    assert r.stderr.count(b'Use "exit" to leave shell.') == 50
    assert r.returncode == 0


def test_mail_check_reports_a_changed_mailbox_before_the_prompt(bindir, tmp_path):
    box = tmp_path / "mbox"
    box.write_text("")
    os.utime(box, (1000, 1000))
    commands = f"touch -m -d @2000 {box}\necho after\n"
    r = sh(bindir, "-i", input=commands.encode(),
           env={"PS1": "", "MAILPATH": f"{box}%new mail in the box"})
    assert r.stderr.count(b"new mail in the box\n") == 1, r.stderr
    assert b"after\n" in r.stdout


@pytest.mark.parametrize("args,err", [
    (("-c",), b"sh: -c requires an argument\n"),
    (("/nonexistent/script",), b"sh: can't open /nonexistent/script\n"),
], ids=["c-without-string", "missing-script"])
def test_start_up_failures_end_with_status_2(bindir, args, err):
    r = sh(bindir, *args)
    assert r.returncode == 2
    assert r.stderr.replace(str(bindir / "sh").encode(), b"sh") == err
