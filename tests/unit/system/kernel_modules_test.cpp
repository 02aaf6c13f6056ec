/*
 * Exercises insmod and rmmod without touching the kernel. The fixture swaps the table
 * kernel_module_calls for two recording functions, so an attempted load or removal lands in the
 * shared vector `calls`, and refuse_with chooses the errno a refusal reports. run() builds an
 * argument vector and calls an applet's entry point in this process, after which a test compares
 * the return value and the recorded calls. Paths that end in exit run in a child process under
 * EXPECT_EXIT, so what they record does not reach the parent.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../core/whole_text.h"
#include "core/applets.h"
#include "system/kernel_modules.h"

namespace {

// One record serves both operations: a load leaves name empty and flags at 0, a removal leaves
// image and parameters empty.
struct recorded_call {
    std::string name;        // "(all)" for the nameless removal
    unsigned flags;
    std::string image, parameters;
};
std::vector<recorded_call> calls;
int refuse_with;             // 0: the call succeeds

// The image is copied by length because its bytes may include NUL. The call is logged before the
// refusal is decided, so a refused attempt is counted too. The result follows the system call
// convention: 0, or -1 with errno set.
int record_load(const void* image, unsigned long length, const char* parameters) {
    calls.push_back({"", 0, std::string(static_cast<const char*>(image), length), parameters});
    if (!refuse_with) return 0;
    errno = refuse_with;
    return -1;
}

// A null name becomes "(all)", since a std::string cannot be built from a null pointer.
int record_remove(const char* name, unsigned flags) {
    calls.push_back({name ? name : "(all)", flags, "", ""});
    if (!refuse_with) return 0;
    errno = refuse_with;
    return -1;
}

class ModuleCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // The table is global, so the previous one is kept for TearDown; otherwise later tests in
        // this process would still reach the recorders.
        saved = kernel_module_calls;
        kernel_module_calls = {record_load, record_remove};
        calls.clear();
        refuse_with = 0;
        optind = 1;
    }
    void TearDown() override { kernel_module_calls = saved; }
    module_call_table saved;
};

// Takes the operands without the applet name and adds what main() would receive: {"-a", "-w"} for
// rmmod becomes {"rmmod", "-a", "-w", nullptr} with a count of 3, the null left out.
int run(int (*entry)(int, char**), const char* applet, std::vector<const char*> args) {
    current_applet = applet;
    args.insert(args.begin(), applet);
    args.push_back(nullptr);
    // getopt keeps its scan position in this global. A test that runs an applet twice would
    // otherwise start the second scan where the first one stopped.
    optind = 1;
    return entry(static_cast<int>(args.size() - 1), const_cast<char**>(args.data()));
}

// Returns the path of a new file holding the bytes; the caller unlinks it. mkstemp writes the
// final name into the array, so path cannot be a string literal.
std::string temporary_module(const std::string& bytes) {
    char path[] = "/tmp/kx-module-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
    return path;
}

// The directory part goes first, then everything from the first dot, and dashes become
// underscores: "a-b.c-d.ko" is cut to "a-b" and gives "a_b". A dot in a directory name does not
// count, and ".hidden" succeeds with an empty name.
TEST(ModuleNames, LastComponentUpToTheFirstDot) {
    struct { const char* operand; const char* name; } cases[] = {
        {"usb-storage", "usb_storage"},  {"/lib/modules/x.ko", "x"}, {"x.o", "x"},
        {"a-b.c-d.ko", "a_b"},           {"dir.d/mod", "mod"},       {".hidden", ""},
    };
    for (const auto& c : cases) {
        char name[max_module_name + 1];
        ASSERT_TRUE(module_name_of(c.operand, name)) << c.operand;
        EXPECT_STREQ(name, c.name) << c.operand;
    }
    char name[max_module_name + 1];
    // The limit of 55 applies to the name after cutting, so this 58-character operand passes while
    // 56 letters with no suffix are refused.
    EXPECT_TRUE(module_name_of((std::string(55, 'm') + ".ko").c_str(), name));
    EXPECT_EQ(strlen(name), 55u);
    EXPECT_FALSE(module_name_of(std::string(56, 'm').c_str(), name));
}

TEST(ModuleNames, ParameterTextQuotesOperandsWithBlanks) {
    const char* none[] = {nullptr};
    // Each operand is followed by one blank, and one that contains a blank is quoted whole. The
    // empty operand adds just its own blank, which is why two blanks stand before "x= " in the
    // result.
    const char* some[] = {"debug=1", "name=two words", "", "x= ", nullptr};
    char* text = module_parameter_text(const_cast<char**>(none));
    EXPECT_STREQ(text, "");
    free(text);
    text = module_parameter_text(const_cast<char**>(some));
    EXPECT_STREQ(text, "debug=1 \"name=two words\"  \"x= \" ");
    free(text);
}

TEST(ModuleNames, LoadFailureReasons) {
    EXPECT_STREQ(module_load_failure(ENOENT), "unknown symbol in module");
    EXPECT_STREQ(module_load_failure(ESRCH), "module has wrong symbol version");
    EXPECT_STREQ(module_load_failure(ENOEXEC), "invalid module format");
    EXPECT_STREQ(module_load_failure(EINVAL), "invalid parameters");
    EXPECT_STREQ(module_load_failure(EEXIST), strerror(EEXIST));
}

TEST_F(ModuleCalls, InsmodPassesTheWholeFileAndTheParameters) {
    std::string image(300000, '\0');
    // The pattern starts with a NUL byte and runs through all 256 byte values, so an image handled
    // as a C string would come out empty.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    std::string path = temporary_module(image);
    EXPECT_EQ(run(insmod_main, "insmod", {path.c_str(), "a=1", "b=x y"}), 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].image, image);
    EXPECT_EQ(calls[0].parameters, "a=1 \"b=x y\" ");
    EXPECT_EQ(run(insmod_main, "insmod", {path.c_str()}), 0);
    // The log was not cleared between the two runs, so the second load is at index 1.
    EXPECT_EQ(calls[1].parameters, "");
    unlink(path.c_str());
}

TEST_F(ModuleCalls, InsmodFailures) {
    std::string path = temporary_module("not a module");
    refuse_with = ENOEXEC;
    EXPECT_EXIT(run(insmod_main, "insmod", {path.c_str()}), ::testing::ExitedWithCode(1),
                whole("insmod: cannot insert '" + path + "': invalid module format\n"));
    refuse_with = EEXIST;
    EXPECT_EXIT(run(insmod_main, "insmod", {path.c_str()}), ::testing::ExitedWithCode(1),
                whole("insmod: cannot insert '" + path + "': File exists\n"));
    unlink(path.c_str());
    EXPECT_EXIT(run(insmod_main, "insmod", {"/nonexistent/kx.ko"}), ::testing::ExitedWithCode(1),
                whole("insmod: can't open '/nonexistent/kx.ko': No such file or directory\n"));
    // The loads above were attempted in child processes, so their records ended with those
    // processes.
    EXPECT_TRUE(calls.empty());
}

// The starting flags are O_EXCL | O_NONBLOCK; -w takes O_NONBLOCK away and -f adds O_TRUNC, so
// "-wf" leaves O_EXCL | O_TRUNC. With -a the removal is called with a null name, logged as
// "(all)".
TEST_F(ModuleCalls, RmmodFlagsAndNames) {
    struct { std::vector<const char*> args; const char* name; unsigned flags; } cases[] = {
        {{"usb-storage"}, "usb_storage", O_EXCL | O_NONBLOCK},
        {{"-w", "/lib/modules/x.ko"}, "x", O_EXCL},
        {{"-f", "x.o"}, "x", O_EXCL | O_NONBLOCK | O_TRUNC},
        {{"-wf", "x"}, "x", O_EXCL | O_TRUNC},
        {{"-a"}, "(all)", O_EXCL | O_NONBLOCK},
        {{"-a", "-w"}, "(all)", O_EXCL},
    };
    for (const auto& c : cases) {
        calls.clear();
        EXPECT_EQ(run(rmmod_main, "rmmod", c.args), 0) << c.name;
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].name, c.name);
        EXPECT_EQ(calls[0].flags, c.flags) << c.name;
    }
}

TEST_F(ModuleCalls, RmmodFailuresGoOnToTheNextOperand) {
    std::string too_long(56, 'n');
    testing::internal::CaptureStderr();
    // One bad operand makes the result 1 although "a" and "b" are both removed.
    EXPECT_EQ(run(rmmod_main, "rmmod", {"a", too_long.c_str(), "b"}), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "rmmod: " + too_long + ": module name longer than 55 characters\n");
    ASSERT_EQ(calls.size(), 2u);   // never cut down to another module's name
    EXPECT_EQ(calls[1].name, "b");
    refuse_with = ENOENT;
    testing::internal::CaptureStderr();
    // The message shows the operand as typed, "a-1", and not the converted module name "a_1".
    EXPECT_EQ(run(rmmod_main, "rmmod", {"a-1", "b"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "rmmod: a-1: No such file or directory\nrmmod: b: No such file or directory\n");
    // For the nameless removal EFAULT counts as success, whereas EPERM below ends the run with
    // status 1.
    refuse_with = EFAULT;
    EXPECT_EQ(run(rmmod_main, "rmmod", {"-a"}), 0);
    refuse_with = EPERM;
    EXPECT_EXIT(run(rmmod_main, "rmmod", {"-a"}), ::testing::ExitedWithCode(1),
                whole("rmmod: rmmod: Operation not permitted\n"));
}

}  // namespace
