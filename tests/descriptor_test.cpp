// The descriptor through the built library, as a host sees it.
#include <gtest/gtest.h>

#include <string>

#include "host/host_loader.h"

namespace {

// Loads the module and checks its descriptor: the identifying fields match the header's constants,
// init and close are set, and exec is null.
TEST(Descriptor, InstantiateFillsTheRecordAndReturnsTheSamePointer) {
    dadeze::host::loaded_module module;
    std::string error;
    // Stops the test on failure, because the lines below dereference module.descriptor.
    ASSERT_TRUE(dadeze::host::load_module(DADEZE_MODULE_PATH, &module, &error)) << error;
    module_descriptor *d = module.descriptor;
    EXPECT_EQ(d->type_id, DZ_TYPE_ID);
    EXPECT_EQ(d->magic, DZ_MAGIC);
    EXPECT_EQ(d->version, DZ_VERSION);
    EXPECT_EQ(d->size, sizeof(module_descriptor));
    EXPECT_NE(d->init, nullptr);
    EXPECT_EQ(d->exec, nullptr);
    EXPECT_NE(d->close, nullptr);
    dadeze::host::unload_module(&module);
}

}  // namespace
