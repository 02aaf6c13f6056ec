// A module that does nothing but report its parameters: loaded and removed by
// the module tools on the test machine.
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static int count = 1;
static char* label = "none";
module_param(count, int, 0444);
module_param(label, charp, 0444);

static int __init kxtest_load(void) {
    pr_info("kxtest: loaded count=%d label=%s\n", count, label);
    return 0;
}

static void __exit kxtest_unload(void) {
    pr_info("kxtest: removed\n");
}

module_init(kxtest_load);
module_exit(kxtest_unload);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test module for the module tools");
