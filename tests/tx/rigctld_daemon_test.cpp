#include "tx/rigctld_daemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/loopback_tcp.h"
#include "support/scripted_line_server.h"
#include "support/stateful_daemon.h"
#include "support/stderr_capture.h"
#include "tx/crash_unkey.h"
#include "tx/ptt_rigctld.h"
#include "tx/release_deadline.h"

namespace {

using namespace std::chrono_literals;
using ptt_rigctld::DaemonAddress;
using ptt_rigctld::DaemonTable;
using ptt_rigctld::RigctldPtt;
using ptt_rigctld::Timings;
using test_support::StatefulDaemon;
using test_support::StderrCapture;
using Lines = std::vector<std::string>;

// Nothing probes unless a test asks for it; short pauses.
Timings quiet() {
    Timings t;
    t.connect = 500ms;
    t.probe = 500ms;
    t.keepalive_up = 60s;
    t.keepalive_down = 60s;
    t.check_pace = 60s;
    t.retry_pause = 20ms;
    return t;
}

// `host`, an IPv4 or IPv6 literal, at `port`.
DaemonAddress at(const std::string& host, uint16_t port) {
    DaemonAddress address;
    if (host.find(':') == std::string::npos) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, host.c_str(), &v4.sin_addr), 1) << host;
        address.size = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr), 1) << host;
        address.size = sizeof v6;
    }
    return address;
}

std::vector<DaemonAddress> at_all(const std::vector<std::string>& hosts, uint16_t port) {
    std::vector<DaemonAddress> addresses;
    for (const std::string& host : hosts) addresses.push_back(at(host, port));
    return addresses;
}

DaemonAddress loopback(uint16_t port) {
    DaemonAddress address;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.size = sizeof v4;
    return address;
}

uint16_t port_of(const StatefulDaemon& daemon) {
    const std::string addr = daemon.address();
    return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

std::unique_ptr<RigctldPtt> build(const std::string& addr, DaemonTable& table) {
    auto built = RigctldPtt::connect(addr, table.timings(), &table);
    EXPECT_TRUE(built.ok()) << built.error_text();
    return built.ok() ? std::move(built).value() : nullptr;
}

size_t count(const Lines& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Two channels on one daemon, named by two texts or by one: one daemon, and
// each keeps the other's key until the last of them unkeys. A build beside a
// held key leaves it held.
TEST(RigDaemon, ChannelsOnOneDaemonKeepEachOthersKeysUntilTheLastUnkey) {
    StatefulDaemon rig;
    const std::string port = std::to_string(port_of(rig));
    const struct {
        std::string first;
        std::string second;
    } cases[] = {
        {"127.0.0.1:" + port, "localhost:" + port},
        {"127.0.0.1:" + port, "127.0.0.1:" + port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        StderrCapture capture;
        DaemonTable table(quiet(), nullptr);
        auto one = build(c.first, table);
        ASSERT_NE(one, nullptr);
        ASSERT_TRUE(one->key().ok());
        auto two = build(c.second, table);
        ASSERT_NE(two, nullptr);
        EXPECT_EQ(one->daemon(), two->daemon());
        EXPECT_TRUE(rig.keyed()) << "the second build left the first channel's key";
        ASSERT_TRUE(two->key().ok());
        EXPECT_EQ(one->daemon()->holders(), 2u);

        const size_t unkeys = rig.received("T 0");
        ASSERT_TRUE(one->unkey().ok());
        EXPECT_TRUE(rig.keyed());
        EXPECT_EQ(rig.received("T 0"), unkeys) << "nothing on the wire";
        EXPECT_TRUE(one->daemon()->crash_armed());
        ASSERT_TRUE(two->unkey().ok());
        EXPECT_FALSE(rig.keyed());
        EXPECT_EQ(rig.received("T 0"), unkeys + 1);
        EXPECT_FALSE(one->daemon()->crash_armed());

        // Released while the other holds a key: that key stays.
        ASSERT_TRUE(two->key().ok());
        one.reset();
        EXPECT_TRUE(rig.keyed());
        two.reset();
        EXPECT_FALSE(rig.keyed());
        EXPECT_EQ(capture.stop(), Lines{});
    }
}

// However many unkeys fail, the daemon owes one; the watch pays it with one
// "T 0" when it reads the radio keyed, and the crash slot goes with it.
TEST(RigDaemon, OwedUnkeysMergeIntoOneThatTheWatchPaysOnce) {
    StatefulDaemon rig;
    const std::string addr = rig.address();
    StderrCapture capture;
    Timings t = quiet();
    t.keepalive_down = 50ms;
    DaemonTable table(t, nullptr);
    auto daemon = table.daemon_at(addr, loopback(port_of(rig)));
    const size_t armed_before = crash_unkey::armed_count();
    rig.down();
    for (uint64_t holder = 1; holder <= 5; ++holder) {
        std::unique_lock wire = daemon->hold_wire();
        ASSERT_TRUE(daemon->key_starts(holder).ok());
        daemon->owe_unkey(holder, "failed " + std::to_string(holder));
    }
    EXPECT_TRUE(daemon->owes_unkey());
    EXPECT_EQ(crash_unkey::armed_count(), armed_before + 1) << "one slot for the daemon";

    rig.up();
    {
        test_support::LineClient side(port_of(rig));
        ASSERT_EQ(side.command("T 1\n"), "RPRT 0");
    }
    const std::string paid = "quillmar-modem: rigctld: owed unkey for '" + addr + "' paid";
    EXPECT_TRUE(capture.wait_for_line(paid));
    EXPECT_FALSE(rig.keyed());
    std::this_thread::sleep_for(300ms);  // several paces more
    EXPECT_EQ(rig.received("T 0"), 1u);
    EXPECT_FALSE(daemon->owes_unkey());
    EXPECT_EQ(crash_unkey::armed_count(), armed_before);
    EXPECT_EQ(count(capture.stop(), paid), 1u);
}

// The watch opens on a failed command, reads at the check pace until the
// window ends, whether or not a driver of the daemon exists, and unkeys a
// radio found keyed while no channel holds a key; it never keys.
TEST(RigDaemon, TheWatchReadsAtTheCheckPaceForItsWindowAndUnkeysAStaleKey) {
    StatefulDaemon rig;
    const std::string addr = rig.address();
    StderrCapture capture;
    Timings t = quiet();
    t.check_pace = 50ms;
    t.check_window = 600ms;
    DaemonTable table(t, nullptr);
    auto daemon = table.daemon_at(addr, loopback(port_of(rig)));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rig.received("t"), 0u) << "no driver, no window: nothing read";

    daemon->open_watch();
    EXPECT_TRUE(daemon->watching());
    ASSERT_TRUE(test_support::eventually([&] { return rig.received("t") >= 3; }));
    {
        test_support::LineClient side(port_of(rig));
        ASSERT_EQ(side.command("T 1\n"), "RPRT 0");
    }
    const std::string corrected =
        "quillmar-modem: rigctld: " + addr + " read keyed while unkeyed; unkeyed";
    EXPECT_TRUE(capture.wait_for_line(corrected));
    EXPECT_FALSE(rig.keyed());

    ASSERT_TRUE(test_support::eventually([&] { return !daemon->watching(); }));
    // The probe due at the window's end may still be on its way; the thread
    // ends once nothing is left to watch.
    ASSERT_TRUE(test_support::eventually([&] { return !daemon->thread_running(); }));
    const size_t reads = rig.received("t");
    EXPECT_GE(reads, 5u);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(rig.received("t"), reads) << "the window is over";
    EXPECT_EQ(rig.received("T 1"), 1u) << "the side's key only";
    EXPECT_EQ(count(capture.stop(), corrected), 1u);
}

// Once the end has come the watch says nothing more of its link, so that
// the end's line is followed by the releases' own lines only; it still reads
// and unkeys a stale key, with its line.
TEST(RigDaemon, AfterTheEndTheWatchSaysNothingOfItsLinkButStillUnkeysAStaleKey) {
    StatefulDaemon rig;
    const std::string addr = rig.address();
    const uint16_t port = port_of(rig);
    StderrCapture capture;
    Timings t = quiet();
    t.check_pace = 50ms;
    auto deadline = std::make_shared<ptt::ReleaseDeadline>();
    DaemonTable table(t, deadline);
    auto daemon = table.daemon_at(addr, loopback(port));
    deadline->end();
    daemon->open_watch();
    ASSERT_TRUE(test_support::eventually([&] { return rig.received("t") >= 2; }));
    rig.down();
    ASSERT_TRUE(test_support::eventually([&] { return daemon->link_losses() == 1; }));
    rig.up();
    {
        test_support::LineClient side(port);
        ASSERT_EQ(side.command("T 1\n"), "RPRT 0");
    }
    const std::string corrected =
        "quillmar-modem: rigctld: " + addr + " read keyed while unkeyed; unkeyed";
    EXPECT_TRUE(capture.wait_for_line(corrected));
    EXPECT_FALSE(rig.keyed());
    EXPECT_EQ(capture.stop(), Lines{corrected});
}

// One slot per daemon, held while it lives: keys and unkeys reuse it, a full
// table never takes it away, and a daemon that has none and can get none
// refuses the key with a line, sending nothing.
TEST(RigDaemon, TheCrashSlotIsHeldForTheDaemonsLifeAndAKeyItCannotCoverIsRefused) {
    StatefulDaemon rig;
    StatefulDaemon other;
    DaemonTable table(quiet(), nullptr);
    auto held = build(rig.address(), table);
    auto unheld = build(other.address(), table);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(unheld, nullptr);
    const size_t armed_before = crash_unkey::armed_count();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held->key().ok());
        EXPECT_EQ(crash_unkey::armed_count(), armed_before + 1);
        ASSERT_TRUE(held->unkey().ok());
        EXPECT_EQ(crash_unkey::armed_count(), armed_before);
    }

    std::vector<crash_unkey::ArmedLine> filling;
    for (;;) {
        crash_unkey::ArmedLine line;
        const int none = -1;
        if (!line.arm(crash_unkey::Release::write(none, "x", 1))) break;
        filling.push_back(std::move(line));
    }
    Status refused = unheld->key();
    EXPECT_EQ(refused.error_text(),
              "rigctld ptt: key refused: no crash release slot free for '" + other.address() + "'");
    EXPECT_EQ(other.received("T 1"), 0u);
    EXPECT_FALSE(other.keyed());
    EXPECT_TRUE(unheld->unkey().ok());

    Status keyed = held->key();
    EXPECT_TRUE(keyed.ok()) << keyed.error_text();
    EXPECT_TRUE(rig.keyed());
    EXPECT_TRUE(held->daemon()->crash_armed());
    filling.clear();
    ASSERT_TRUE(held->unkey().ok());
}

// A build that finds the radio keyed unkeys it; one whose unkey is refused
// fails as before, and the daemon owes that unkey: retried by the watch,
// and reported at the end when still unpaid.
TEST(RigDaemon, ABuildThatFindsTheRadioKeyedAndCannotUnkeyItLeavesTheUnkeyOwed) {
    for (const bool refuses : {false, true}) {
        SCOPED_TRACE(refuses ? "T 0 refused" : "T 0 taken");
        std::atomic<bool> keyed{true};
        test_support::ScriptedLineServer server([&](int, const std::string& command) {
            if (command == "t") return test_support::ScriptedLineServer::line(keyed ? "1" : "0");
            if (command == "T 0" && refuses)
                return test_support::ScriptedLineServer::line("RPRT -1");
            keyed = command == "T 1";
            return test_support::ScriptedLineServer::line("RPRT 0");
        });
        const std::string addr = server.address();
        StderrCapture capture;
        Timings t = quiet();
        t.keepalive_down = 50ms;
        {
            DaemonTable table(t, nullptr);
            auto built = RigctldPtt::connect(addr, t, &table);
            EXPECT_EQ(built.ok(), !refuses);
            EXPECT_EQ(keyed.load(), refuses);
            if (refuses) {
                EXPECT_EQ(built.error_text(), "rigctld ptt: hamlib error code -1");
                const auto unkeys = [&] {
                    size_t n = 0;
                    for (const auto& c : server.commands()) n += c.text == "T 0" ? 1 : 0;
                    return n;
                };
                EXPECT_TRUE(test_support::eventually([&] { return unkeys() >= 3; }))
                    << "retried at the watch's pace";
            }
        }
        const Lines lines = capture.stop();
        const std::string panic = "quillmar-modem: rigctld: PANIC-UNKEY for '" + addr +
                                  "' \u2014 owed unkey still unpaid at exit; radio may still be "
                                  "keyed, last error: hamlib error code -1";
        EXPECT_EQ(lines, refuses ? Lines{panic} : Lines{});
    }
}

// A build that finds the radio keyed and cannot unkey it leaves that unkey
// covered at a crash: the crash walk sends the daemon its "T 0".
TEST(RigDaemon, ABuildThatFindsTheRadioKeyedAndCannotUnkeyItIsUnkeyedAtACrash) {
    test_support::ScriptedLineServer server([](int, const std::string& command) {
        if (command == "t") return test_support::ScriptedLineServer::line("1");
        return test_support::ScriptedLineServer::line("RPRT -1");
    });
    const auto unkeys = [&] {
        size_t n = 0;
        for (const auto& c : server.commands()) n += c.text == "T 0" ? 1 : 0;
        return n;
    };
    StderrCapture capture;
    {
        DaemonTable table(quiet(), nullptr);
        auto built = RigctldPtt::connect(server.address(), table.timings(), &table);
        ASSERT_FALSE(built.ok());
        const size_t before = unkeys();
        crash_unkey::release_armed();
        EXPECT_TRUE(test_support::eventually([&] { return unkeys() == before + 1; }))
            << "the crash walk's unkey";
    }
    (void)capture.stop();
}

// Two texts name one daemon when the addresses they resolve to share one,
// an IPv4-mapped IPv6 address counting as its IPv4 address; other ports, or
// addresses that share nothing, are other daemons.
TEST(DaemonTable, TextsWhoseAddressesShareOneNameOneDaemon) {
    const uint16_t port = 4532;
    const struct {
        std::vector<std::string> first;
        std::vector<std::string> second;
        uint16_t second_port;
        bool one;
    } cases[] = {
        {{"127.0.0.1"}, {"127.0.0.1"}, port, true},
        {{"127.0.0.1"}, {"::ffff:127.0.0.1"}, port, true},
        {{"::1", "127.0.0.1"}, {"127.0.0.1"}, port, true},  // a name on both families
        {{"::1", "127.0.0.1"}, {"::1"}, port, true},
        {{"::1"}, {"127.0.0.1"}, port, false},
        {{"127.0.0.1"}, {"127.0.0.2"}, port, false},
        {{"127.0.0.1"}, {"127.0.0.1"}, port + 1, false},
        {{"::ffff:127.0.0.1"}, {"::ffff:127.0.0.1"}, port + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.front() + " / " + c.second.front() + ":" +
                     std::to_string(c.second_port));
        DaemonTable table(quiet(), nullptr);
        const auto first = at_all(c.first, port);
        const auto second = at_all(c.second, c.second_port);
        auto one = table.attach("first", first, first.front());
        auto two = table.attach("second", second, second.front());
        EXPECT_EQ(one == two, c.one);
        EXPECT_EQ(table.size(), c.one ? 1u : 2u);
        table.release(one);
        table.release(two);
        EXPECT_EQ(table.size(), 0u) << "nothing keeps them";
    }
}

// A text whose addresses join two daemons made them one: the daemon kept
// holds every key, debt and driver of both, the other forwards to it, and
// one crash slot stays armed.
TEST(DaemonTable, ATextThatJoinsTwoDaemonsMergesThemWithEveryKeyAndDebt) {
    StatefulDaemon rig;
    const uint16_t port = port_of(rig);
    StderrCapture capture;
    const size_t armed_before = crash_unkey::armed_count();
    {
        Timings t = quiet();
        t.check_window = 100ms;
        DaemonTable table(t, nullptr);
        const auto v4 = at_all({"127.0.0.1"}, port);
        const auto v6 = at_all({"::1"}, port);
        auto ipv4 = table.attach("127.0.0.1:" + std::to_string(port), v4, v4.front());
        auto ipv6 = table.attach("[::1]:" + std::to_string(port), v6, v6.front());
        ASSERT_NE(ipv4, ipv6);
        {
            std::unique_lock wire = ipv4->hold_wire();
            ASSERT_TRUE(ipv4->key_starts(1).ok());
        }
        {
            std::unique_lock wire = ipv6->hold_wire();
            ASSERT_TRUE(ipv6->key_starts(2).ok());
            ipv6->owe_unkey(2, "lost");
        }
        EXPECT_EQ(crash_unkey::armed_count(), armed_before + 2);

        const auto both = at_all({"::1", "127.0.0.1"}, port);
        auto named = table.attach("localhost:" + std::to_string(port), both, both.front());
        EXPECT_EQ(named, ipv4);
        EXPECT_EQ(ipv6->merged_into(), ipv4);
        EXPECT_EQ(table.size(), 1u);
        EXPECT_EQ(ipv4->holders(), 1u);
        EXPECT_TRUE(ipv4->owes_unkey());
        EXPECT_TRUE(ipv4->others_hold(2)) << "channel 1's key is the kept daemon's";
        EXPECT_FALSE(ipv6->thread_running());
        EXPECT_EQ(crash_unkey::armed_count(), armed_before + 1);

        // Channel 1's confirmed unkey pays what was owed too.
        {
            std::unique_lock wire = ipv4->hold_wire();
            ipv4->unkey_done(1, true);
        }
        EXPECT_FALSE(ipv4->owes_unkey());
        EXPECT_EQ(crash_unkey::armed_count(), armed_before);
        for (int drivers = 0; drivers < 3; ++drivers) table.release(ipv4);
        EXPECT_TRUE(test_support::eventually([&] { return !ipv4->thread_running(); }));
    }
    EXPECT_EQ(capture.stop(), Lines{});
}

// A daemon with no driver, key, debt, unanswered "T 1" or open window gives
// back its thread and crash slot and leaves the table; the next driver makes
// it again. A channel cycled through more daemons than the crash table has
// slots leaves them all free, and a daemon that owes stays until it is paid.
TEST(DaemonTable, AnIdleDaemonGivesBackItsThreadAndCrashSlot) {
    StderrCapture capture;
    Timings t = quiet();
    t.keepalive_down = 50ms;
    t.check_pace = 50ms;
    t.check_window = 100ms;
    DaemonTable table(t, nullptr);
    std::weak_ptr<ptt_rigctld::RigDaemon> first;
    for (size_t i = 0; i <= crash_unkey::kCapacity; ++i) {
        StatefulDaemon rig;
        auto driver = build(rig.address(), table);
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(driver->key().ok());
        ASSERT_TRUE(driver->unkey().ok());
        EXPECT_TRUE(driver->daemon()->holds_crash_slot());
        EXPECT_TRUE(driver->daemon()->thread_running());
        if (i == 0) first = driver->daemon();
        driver.reset();
        EXPECT_EQ(table.size(), 0u);
        EXPECT_TRUE(first.expired()) << "stopped and gone";
    }
    crash_unkey::ArmedLine line;
    const int none = -1;
    EXPECT_TRUE(line.arm(crash_unkey::Release::write(none, "x", 1))) << "every slot given back";

    // A daemon that owes is kept until the debt is settled; then its thread
    // ends on its own, and the table lets it go.
    StatefulDaemon rig;
    auto driver = build(rig.address(), table);
    ASSERT_NE(driver, nullptr);
    ASSERT_TRUE(driver->key().ok());
    const std::shared_ptr<ptt_rigctld::RigDaemon> owing = driver->daemon();
    rig.down();
    driver.reset();
    EXPECT_TRUE(owing->owes_unkey());
    EXPECT_EQ(table.size(), 1u);
    rig.set_keyed(false);  // released at the radio meanwhile
    rig.up();
    EXPECT_TRUE(test_support::eventually([&] { return !owing->thread_running(); }));
    EXPECT_FALSE(owing->owes_unkey());
    EXPECT_FALSE(owing->holds_crash_slot());
    auto next = build(rig.address(), table);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next->daemon(), owing) << "made again";
    EXPECT_EQ(table.size(), 1u);
    const Lines lines = capture.stop();
    EXPECT_EQ(count(lines, "quillmar-modem: rigctld: owed unkey for '" + rig.address() +
                               "' settled: the rig reads unkeyed"),
              1u);
}

// A "T 1" that got no answer may reach the radio at any time: the daemon
// watches for it for as long as it lives, whatever becomes of its drivers,
// and unkeys it whenever it lands while no channel holds a key.
TEST(RigDaemon, AKeyThatWentUnansweredIsWatchedForGoodAndCorrectedWhenItLands) {
    std::atomic<bool> keyed{false};
    std::atomic<int> keys{0};
    test_support::ScriptedLineServer server([&](int, const std::string& command) {
        if (command == "t") return test_support::ScriptedLineServer::line(keyed ? "1" : "0");
        // The first key is held back, as a stalled link holds it.
        if (command == "T 1" && keys++ == 0) return test_support::ScriptedLineServer::silence();
        keyed = command == "T 1";
        return test_support::ScriptedLineServer::line("RPRT 0");
    });
    const std::string addr = server.address();
    StderrCapture capture;
    Timings t = quiet();
    t.io = 200ms;
    t.check_pace = 50ms;
    t.check_window = 200ms;
    DaemonTable table(t, nullptr);
    std::shared_ptr<ptt_rigctld::RigDaemon> daemon;
    {
        auto driver = build(addr, table);
        ASSERT_NE(driver, nullptr);
        ASSERT_TRUE(driver->key().ok()) << "the retry over a new connection keys";
        daemon = driver->daemon();
        EXPECT_TRUE(daemon->key_went_unanswered());
        ASSERT_TRUE(driver->unkey().ok());
    }
    EXPECT_FALSE(keyed.load());
    EXPECT_EQ(table.size(), 1u) << "kept for the unanswered key";
    EXPECT_TRUE(daemon->crash_armed());
    std::this_thread::sleep_for(600ms);  // well past the window

    const std::string corrected =
        "quillmar-modem: rigctld: " + addr + " read keyed while unkeyed; unkeyed";
    for (int late = 0; late < 2; ++late) {
        keyed = true;  // the held key lands
        ASSERT_TRUE(test_support::eventually([&] { return !keyed.load(); }));
    }
    EXPECT_TRUE(daemon->thread_running());
    EXPECT_EQ(count(capture.stop(), corrected), 2u);
}

// The table's end stops its daemons together: every daemon owing an unkey
// gets its last attempt, side by side under the releases' one deadline, so
// that daemons that never answer cost about one attempt's wait in all, not
// one each (one by one, the later ones would find the deadline passed and
// get no attempt at all).
TEST(RigDaemon, TheTablesEndGivesEveryOwedUnkeyItsLastAttemptSideBySide) {
    using Server = test_support::ScriptedLineServer;
    constexpr size_t kDaemons = 8;
    std::vector<std::unique_ptr<Server>> silent;
    for (size_t i = 0; i < kDaemons; ++i) {
        silent.push_back(
            std::make_unique<Server>([](int, const std::string&) { return Server::silence(); }));
    }
    StderrCapture capture;
    Timings t = quiet();
    t.connect = 1s;
    t.probe = 1s;  // each last attempt waits this long for its reply
    auto deadline = std::make_shared<ptt::ReleaseDeadline>();
    std::optional<DaemonTable> table(std::in_place, t, deadline);
    for (const auto& server : silent) {
        auto daemon = table->daemon_at(server->address(), loopback(server->port()));
        std::unique_lock wire = daemon->hold_wire();
        ASSERT_TRUE(daemon->key_starts(1).ok());
        daemon->owe_unkey(1, "link lost");
    }

    deadline->begin(6s);
    const auto asked = std::chrono::steady_clock::now();
    table.reset();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 3s) << "the last attempts ran one after another";
    for (const auto& server : silent) {
        const auto commands = server->commands();
        EXPECT_EQ(commands.size(), 1u) << server->address() << " got no last attempt";
        if (!commands.empty()) {
            EXPECT_EQ(commands.front().text, "T 0");
        }
    }
    size_t panics = 0;
    for (const std::string& line : capture.stop()) {
        panics += line.find("owed unkey still unpaid at exit") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(panics, kDaemons);
}

}  // namespace
