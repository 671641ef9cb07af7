/*
 * Tests loop::FileHandler against a real pipe by writing a byte to the read end and pumping the
 * event loop with pump_ready or pump_until to see whether the callback ran. The cases cover reset,
 * destruction of the handler, a callback that destroys its own handler, and a negative descriptor.
 */
#include "loop/FileHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "tests/support/LoopPump.h"

using testing_support::pump_ready;
using testing_support::pump_until;

namespace {

// A pipe whose two ends close at the end of the test.
struct Pipe {
    int fds[2] = {-1, -1};
    // The -1 defaults let the destructor skip any end that was never opened.
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int r() const { return fds[0]; }
    int w() const { return fds[1]; }
    void put() { ASSERT_EQ(::write(w(), "x", 1), 1); }
    void take() {
        char c;
        ASSERT_EQ(::read(r(), &c, 1), 1);
    }
};

TEST(FileHandlerTest, CallsBackWhileRegisteredAndNotAfterReset) {
    Pipe p;
    int calls = 0;
    int last_mask = 0;
    loop::FileHandler h(p.r(), loop::kReadable, [&](int mask) {
        ++calls;
        last_mask = mask;
        // Reading the byte back empties the pipe, so later pumps find nothing pending on the read
        // end.
        p.take();
    });
    EXPECT_TRUE(h.active());
    EXPECT_EQ(h.fd(), p.r());
    pump_ready();
    EXPECT_EQ(calls, 0);  // nothing to read yet
    p.put();
    ASSERT_TRUE(pump_until([&] { return calls == 1; }));
    EXPECT_EQ(last_mask & loop::kReadable, loop::kReadable);

    h.reset();
    EXPECT_FALSE(h.active());
    p.put();
    pump_ready();
    EXPECT_EQ(calls, 1);
    h.reset();  // a second reset does nothing
}

TEST(FileHandlerTest, DestructionUnregistersBeforeTheDescriptorCloses) {
    Pipe p;
    int calls = 0;
    {
        // The handler goes out of scope while the Pipe still holds the read end open, so the later
        // write tests unregistration alone.
        loop::FileHandler h(p.r(), loop::kReadable, [&](int) { ++calls; });
    }
    p.put();
    pump_ready();
    EXPECT_EQ(calls, 0);
}

TEST(FileHandlerTest, TheCallbackMayDestroyItsHandler) {
    Pipe p;
    int calls = 0;
    std::unique_ptr<loop::FileHandler> h;
    h = std::make_unique<loop::FileHandler>(p.r(), loop::kReadable, [&](int) {
        ++calls;
        // Destroys the handler from inside its own dispatch; the test then checks that no second
        // call follows.
        h.reset();
    });
    p.put();
    ASSERT_TRUE(pump_until([&] { return calls == 1; }));
    EXPECT_EQ(h, nullptr);
    pump_ready();
    EXPECT_EQ(calls, 1);
}

TEST(FileHandlerTest, ANegativeDescriptorRegistersNothing) {
    int calls = 0;
    loop::FileHandler h(-1, loop::kReadable, [&](int) { ++calls; });
    EXPECT_FALSE(h.active());
    pump_ready();
    EXPECT_EQ(calls, 0);
}

}  // namespace
