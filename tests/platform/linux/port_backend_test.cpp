// The Linux completion port's handle encoding on both pointer widths and
// the choice of its backend (the default and QUORVEX_PORT_BACKEND).
#include "../port_test_support.h"

namespace {

using namespace port_test;

// The handle encodings of both pointer widths: every handle decodes to its
// descriptor, none is null, and a handle of one generation is told from the
// next one's (on 32-bit builds up to the tag's wrap after 1023 generations).
TEST(HandleEncoding, BothWidthsRoundTripAndTellGenerationsApart) {
    using kernel::detail::DecodeHandleValue;
    using kernel::detail::EncodeHandleValue;
    using kernel::detail::GenerationTag;
    const int last_fd = kernel::detail::kMaxDescriptors - 1;
    struct Case {
        int fd;
        uint32_t generation;
    } const cases[] = {{0, 0}, {0, 1}, {1, 0}, {last_fd, 0}, {last_fd, 1022}, {7, 1023}, {7, 0xFFFFFFFFu}};
    for (int bits : {32, 64}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, fd " << c.fd << ", generation " << c.generation);
            const uint64_t value = EncodeHandleValue(c.fd, c.generation, bits);
            EXPECT_NE(value, 0u);
            if (bits == 32) {
                EXPECT_LE(value, 0xFFFFFFFFu);
            }
            int fd = -1;
            uint32_t tag = 0;
            ASSERT_TRUE(DecodeHandleValue(value, bits, &fd, &tag));
            EXPECT_EQ(fd, c.fd);
            EXPECT_EQ(tag, GenerationTag(c.generation, bits));
            EXPECT_NE(tag, GenerationTag(c.generation + 1, bits)) << "the next generation has another tag";
        }
        int fd;
        uint32_t tag;
        EXPECT_FALSE(DecodeHandleValue(0, bits, &fd, &tag)) << bits << "-bit null";
    }
    // Where the 32-bit tag wraps: 1023 closes later a handle value recurs.
    EXPECT_EQ(EncodeHandleValue(5, 3, 32), EncodeHandleValue(5, 3 + 1023, 32));
    EXPECT_NE(EncodeHandleValue(5, 3, 64), EncodeHandleValue(5, 3 + 1023, 64));
    int fd;
    uint32_t tag;
    EXPECT_FALSE(DecodeHandleValue(uint64_t(kernel::detail::kMaxDescriptors) + 1, 64, &fd, &tag));
    EXPECT_FALSE(DecodeHandleValue(uint64_t(1) << 32, 32, &fd, &tag)) << "wider than a 32-bit pointer";
}

// The backend a port gets without an override, and the environment switch.
TEST(PortBackendChoice, PrintsTheDefaultAndHonoursTheEnvironment) {
    kernel::detail::ForcePortBackend(PortBackend::kAutomatic);
    const char* saved = getenv("QUORVEX_PORT_BACKEND");
    std::string saved_value = saved != nullptr ? saved : "";
    unsetenv("QUORVEX_PORT_BACKEND");
    PortHandle port = kernel::PortCreate();
    ASSERT_NE(port, nullptr);
    std::cout << "[ backend  ] this machine's default port backend: "
              << kernel::detail::PortBackendName(kernel::detail::GetPortBackend(port)) << std::endl;
    const PortBackend default_backend = kernel::detail::GetPortBackend(port);
    kernel::PortClose(port);

    // The documented values in any case; anything else is reported once
    // while it stays the setting (however many ports are made with it) and
    // gets the default choice.
    const std::string unknown =
        qt::Expected(".\\port_posix", 242, "quorvex::kernel::PortCreate",
                     "<PortCreate QUORVEX_PORT_BACKEND=epol is neither epoll nor io_uring: ignored>");
    struct Case {
        const char* value;
        PortBackend expected;  // kAutomatic: the default
        std::vector<std::string> records;
    } const cases[] = {
        {"epoll", PortBackend::kEpoll, {}},
        {"EPOLL", PortBackend::kEpoll, {}},
        {"io_uring", PortBackend::kIoUring, {}},
        {"IO_Uring", PortBackend::kIoUring, {}},
        {"", PortBackend::kAutomatic, {}},
        {"epol", PortBackend::kAutomatic, {unknown}},
        {"epoll ", PortBackend::kAutomatic,
         {qt::Expected(".\\port_posix", 242, "quorvex::kernel::PortCreate",
                       "<PortCreate QUORVEX_PORT_BACKEND=epoll  is neither epoll nor io_uring: ignored>")}},
        {"epol", PortBackend::kAutomatic, {unknown}},
        // Another value last, so that a repeated run reports "epol" again.
        {"bogus", PortBackend::kAutomatic,
         {qt::Expected(".\\port_posix", 242, "quorvex::kernel::PortCreate",
                       "<PortCreate QUORVEX_PORT_BACKEND=bogus is neither epoll nor io_uring: ignored>")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("QUORVEX_PORT_BACKEND=") + c.value);
        setenv("QUORVEX_PORT_BACKEND", c.value, 1);
        qt::LogCapture log;
        for (int i = 0; i < 2; ++i) {
            port = kernel::PortCreate();
            if (port == nullptr && c.expected == PortBackend::kIoUring) {
                std::cout << "[ skipped  ] io_uring refused by this kernel" << std::endl;
                break;
            }
            ASSERT_NE(port, nullptr);
            EXPECT_EQ(kernel::detail::GetPortBackend(port),
                      c.expected == PortBackend::kAutomatic ? default_backend : c.expected);
            kernel::PortClose(port);
        }
        std::vector<std::string> records;
        for (const qt::LogRecord& record : log.Records()) {
            EXPECT_EQ(record.level, YELK_LEVEL_WARNING);
            EXPECT_EQ(record.module, "THREAD");
            records.push_back(record.message);
        }
        EXPECT_EQ(records, c.records);
    }
    if (saved != nullptr) setenv("QUORVEX_PORT_BACKEND", saved_value.c_str(), 1);
    else unsetenv("QUORVEX_PORT_BACKEND");
}

}  // namespace
