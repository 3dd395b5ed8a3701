/*
 * Runs every registered Google Test test, after calling the ALSA and protobuf log setup first.
 */
#include <gtest/gtest.h>

#include "audio/alsa_devices.h"
#include "ipc/proto.h"

int main(int argc, char** argv) {
    alsa::silence_library_log();
    ipc::silence_protobuf_logs();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
