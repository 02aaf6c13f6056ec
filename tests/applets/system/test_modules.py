"""insmod and rmmod against this kernel, which has no module support: the
calls reach it and its refusal is reported (the names, flags and texts the
calls carry are checked in the unit tests)."""
import kx

NOSYS = "Function not implemented"


def test_kernel_refusal_is_reported(bindir, tmp_path):
    module = tmp_path / "kx-demo.ko"
    module.write_bytes(b"\x7fELF not really a module")
    r = kx.run(bindir, "insmod", module, "a=1", "b=two words")
    assert (r.stderr.decode(), r.returncode) == (f"insmod: cannot insert '{module}': {NOSYS}\n", 1)
    r = kx.run(bindir, "rmmod", "kx-demo", "/lib/modules/other.ko")
    assert (r.stderr.decode(), r.returncode) == (
        f"rmmod: kx-demo: {NOSYS}\nrmmod: /lib/modules/other.ko: {NOSYS}\n", 1)
    r = kx.run(bindir, "rmmod", "-a")
    assert (r.stderr.decode(), r.returncode) == (f"rmmod: rmmod: {NOSYS}\n", 1)


def test_usage_and_file_errors(bindir, tmp_path):
    for applet, args in (("insmod", []), ("rmmod", []), ("rmmod", ["-x", "m"])):
        r = kx.run(bindir, applet, *args)
        assert r.returncode == 1 and f"Usage: {applet} " in r.stderr.decode(), (applet, args)
    r = kx.run(bindir, "insmod", tmp_path / "missing.ko")
    assert (r.stderr.decode(), r.returncode) == (
        f"insmod: can't open '{tmp_path}/missing.ko': No such file or directory\n", 1)
    long_name = "m" * 56
    r = kx.run(bindir, "rmmod", long_name)
    assert (r.stderr.decode(), r.returncode) == (
        f"rmmod: {long_name}: module name longer than 55 characters\n", 1)
