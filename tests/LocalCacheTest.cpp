// The local decision cache over the host binder: its three states and the
// operations that move between them, the merge of returned and pushed records (also
// against a reference model, at sizes up to a binder transaction's worth and beyond),
// and notifications that arrive for a context that is gone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "CacheRecords.h"
#include "ClientContext.h"
#include "ClientInternals.h"
#include "LocalCacheFixture.h"
#include "LocalCacheWriter.h"
#include "TraceSections.h"
#include "cerulix_reference/TransactionBounds.h"

namespace zvr::cerulix::testing {
namespace {

using android::base::DEBUG;
using android::base::ERROR;
using android::base::INFO;
using android::base::WARNING;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int32_t kUidUncached = 1000099;

// What the cache holds before the operation under test, and what the
// operation is given.
const std::vector<int32_t> kSetupUids{kUidA, kUidB};
const std::vector<SchedulingConfig> kSetupRecords{Config(kUidA, 5, false, true),
                                                  Config(kUidB, -3, true, false)};
const std::vector<int32_t> kEnableUids{kUidA, kUidC};
const std::vector<SchedulingConfig> kEnableAnswer{Config(kUidA, 7, false, true),
                                                  Config(kUidC, 2, false, true)};
// kUidD was never requested.
const std::vector<SchedulingConfig> kPushed{Config(kUidA, -4, false, true),
                                            Config(kUidD, 9, false, true)};

enum class State {
    kOff,              // never enabled
    kOffAfterDisable,  // enabled, then disabled: the service still holds the old listener
    kRegisteredOff,    // the registration failed: a listener is stored, the cache is off
    kOn,
};

enum class Event {
    kEnable,
    kEnableRegistrationFails,
    kEnableNoService,
    kDisable,
    kDisableNoService,
    kDisableUnregisterFails,
    kNotify,  // the service pushes kPushed to the listener it holds
};

bool HasListener(State state) {
    return state == State::kRegisteredOff || state == State::kOn;
}

// Marks where the not-found line, which names the instance, is expected.
constexpr char kNotFound[] = "<not found>";

struct TransitionCase {
    const char* name;
    State from;
    Event event;
    bool result;
    State to;
    std::vector<Logged> logs;               // everything the operation logged, in order
    std::vector<SchedulingConfig> records;  // the cache afterwards, when On
};

const Logged kConnectedLine{INFO, "Successfully connected to IVxScheduling service"};
const Logged kEnabledLine{INFO, "Local cache enabled for 2 UIDs."};
const Logged kDisabledLine{INFO, "Local cache disabled and listener unregistered."};
const Logged kNotEnabledLine{WARNING, "Local cache was not enabled or already disabled."};
const Logged kRegisterFailedLine{ERROR, "RegisterConfigListener binder call failed: no capacity"};
const Logged kReceivedLine{DEBUG, "Received onConfigChanged with 2 configs"};
const Logged kIgnoredLine{DEBUG, "Cache is currently disabled, ignoring onConfigChanged event."};
const Logged kNotFoundLine{ERROR, kNotFound};

// One case a row, as the table reads.
// clang-format off
const std::vector<TransitionCase> kTransitions = {
        {"OffEnable", State::kOff, Event::kEnable, true, State::kOn,
         {kConnectedLine, kEnabledLine}, kEnableAnswer},
        {"OffEnableRegistrationFails", State::kOff, Event::kEnableRegistrationFails, false,
         State::kRegisteredOff, {kConnectedLine, kRegisterFailedLine}, {}},
        {"OffEnableNoService", State::kOff, Event::kEnableNoService, false, State::kOff,
         {kNotFoundLine, {ERROR, "Cannot enable cache: Failed to connect to service."}}, {}},
        {"OffDisable", State::kOff, Event::kDisable, false, State::kOff, {kNotEnabledLine}, {}},
        // A new listener, and the records of the earlier enable are gone.
        {"OffAfterDisableEnable", State::kOffAfterDisable, Event::kEnable, true, State::kOn,
         {kEnabledLine}, kEnableAnswer},
        {"OffAfterDisableDisable", State::kOffAfterDisable, Event::kDisable, false, State::kOff,
         {kNotEnabledLine}, {}},
        {"OffAfterDisableNotify", State::kOffAfterDisable, Event::kNotify, true, State::kOff,
         {kReceivedLine, kIgnoredLine}, {}},
        {"RegisteredOffEnable", State::kRegisteredOff, Event::kEnable, true, State::kOn,
         {kEnabledLine}, kEnableAnswer},
        {"RegisteredOffEnableRegistrationFails", State::kRegisteredOff,
         Event::kEnableRegistrationFails, false, State::kRegisteredOff, {kRegisterFailedLine}, {}},
        {"RegisteredOffDisable", State::kRegisteredOff, Event::kDisable, true, State::kOff,
         {kDisabledLine}, {}},
        {"RegisteredOffDisableNoService", State::kRegisteredOff, Event::kDisableNoService, false,
         State::kRegisteredOff, {kNotFoundLine}, {}},
        {"RegisteredOffNotify", State::kRegisteredOff, Event::kNotify, true, State::kRegisteredOff,
         {kReceivedLine, kIgnoredLine}, {}},
        // The same listener registered a second time; one record per UID from both answers.
        {"OnEnable", State::kOn, Event::kEnable, true, State::kOn, {kEnabledLine},
         {Config(kUidA, 7, false, true), Config(kUidB, -3, true, false),
          Config(kUidC, 2, false, true)}},
        {"OnEnableRegistrationFails", State::kOn, Event::kEnableRegistrationFails, false,
         State::kOn, {kRegisterFailedLine}, kSetupRecords},
        {"OnDisable", State::kOn, Event::kDisable, true, State::kOff, {kDisabledLine}, {}},
        {"OnDisableNoService", State::kOn, Event::kDisableNoService, false, State::kOn,
         {kNotFoundLine}, kSetupRecords},
        {"OnDisableUnregisterFails", State::kOn, Event::kDisableUnregisterFails, true, State::kOff,
         {{ERROR, "UnregisterConfigListener failed: not registered"}, kDisabledLine}, {}},
        {"OnNotify", State::kOn, Event::kNotify, true, State::kOn, {kReceivedLine},
         {Config(kUidA, -4, false, true), Config(kUidB, -3, true, false),
          Config(kUidD, 9, false, true)}},
};
// clang-format on

void PrintTo(const TransitionCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheTransitionTest : public LocalCacheTestBase,
                                 public ::testing::WithParamInterface<TransitionCase> {
  protected:
    void SetUp() override {
        LocalCacheTestBase::SetUp();
        // The expectations keep pointers into it.
        eventProxies_.reserve(4);
    }

    void Reach(State state) {
        switch (state) {
            case State::kOff:
                break;
            case State::kOffAfterDisable: {
                setupProxy_ = EnableWith(kSetupUids, kSetupRecords);
                std::shared_ptr<IConfigChangeListener> unregistered;
                ExpectUnregister(&unregistered);
                ASSERT_TRUE(Client().DisableLocalCache());
                break;
            }
            case State::kRegisteredOff:
                ExpectRegister(kSetupUids, {}, &setupProxy_, "no capacity");
                ASSERT_FALSE(Client().EnableLocalCache(kSetupUids));
                break;
            case State::kOn:
                setupProxy_ = EnableWith(kSetupUids, kSetupRecords);
                break;
        }
        ASSERT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));
        logs_.Clear();
    }

    // Drops the held proxy through a failed decision call and removes the
    // service, so that the next operation cannot connect.
    void MakeServiceUnreachable() {
        EXPECT_CALL(*service_, getSchedulingDecision(kUidUncached, _, _, _, _)).WillOnce([] {
            return ErrorStatus("gone");
        });
        Client().GetSchedulingDecision(kUidUncached, kPriority, kReason);
        AHostBinder_clearServices();
        logs_.Clear();
    }

    bool Run(Event event, State from) {
        switch (event) {
            case Event::kEnable:
                ExpectRegister(kEnableUids, kEnableAnswer, &eventProxies_.emplace_back());
                return Client().EnableLocalCache(kEnableUids);
            case Event::kEnableRegistrationFails:
                ExpectRegister(kEnableUids, {}, &eventProxies_.emplace_back(), "no capacity");
                return Client().EnableLocalCache(kEnableUids);
            case Event::kEnableNoService: {
                AHostBinder_clearServices();
                const bool result = Client().EnableLocalCache(kEnableUids);
                Register();
                return result;
            }
            case Event::kDisable:
                if (HasListener(from)) ExpectUnregister(&eventProxies_.emplace_back());
                return Client().DisableLocalCache();
            case Event::kDisableNoService: {
                MakeServiceUnreachable();
                const bool result = Client().DisableLocalCache();
                Register();
                return result;
            }
            case Event::kDisableUnregisterFails:
                ExpectUnregister(&eventProxies_.emplace_back(), "not registered");
                return Client().DisableLocalCache();
            case Event::kNotify:
                PushConfigs(setupProxy_, kPushed);
                return true;
        }
        return false;
    }

    std::shared_ptr<IConfigChangeListener> setupProxy_;
    std::vector<std::shared_ptr<IConfigChangeListener>> eventProxies_;
};

TEST_P(LocalCacheTransitionTest, MovesBetweenStatesAsObservedFromOutside) {
    const TransitionCase& c = GetParam();
    Register();
    ASSERT_NO_FATAL_FAILURE(Reach(c.from));

    EXPECT_EQ(c.result, Run(c.event, c.from));
    AHostBinder_waitForIdle();

    std::vector<Logged> expectedLogs = c.logs;
    for (Logged& line : expectedLogs) {
        if (line.text == kNotFound) line.text = NotFoundText();
    }
    EXPECT_THAT(Logs(), ElementsAreArray(expectedLogs));
    ASSERT_TRUE(::testing::Mock::VerifyAndClearExpectations(service_.get()));

    // Every registration and unregistration names the listener the client
    // already had; a client without one makes a new one.
    for (const auto& proxy : eventProxies_) {
        ASSERT_NE(nullptr, proxy);
        if (HasListener(c.from)) {
            EXPECT_TRUE(SameBinder(setupProxy_, proxy));
        } else if (setupProxy_ != nullptr) {
            EXPECT_FALSE(SameBinder(setupProxy_, proxy));
        }
    }

    // The cache answers exactly its records; the service every other UID.
    if (c.to == State::kOn) {
        for (const SchedulingConfig& record : c.records) ExpectCacheAnswer(record);
    }
    for (int32_t uid : {kUidA, kUidB, kUidC, kUidD}) {
        const auto cached = [uid](const SchedulingConfig& r) { return r.uid == uid; };
        if (c.to != State::kOn || std::none_of(c.records.begin(), c.records.end(), cached)) {
            ExpectServiceAnswer(uid);
        }
    }

    // The listener the client holds afterwards is the one a disable unregisters: the one
    // it had, or a new one.
    if (HasListener(c.to)) {
        std::shared_ptr<IConfigChangeListener> unregistered;
        ExpectUnregister(&unregistered);
        EXPECT_TRUE(Client().DisableLocalCache());
        if (c.event == Event::kDisableNoService) {
            // The service registered again holds its proxies anew: only the call shows.
        } else if (HasListener(c.from)) {
            EXPECT_TRUE(SameBinder(setupProxy_, unregistered));
        } else {
            ASSERT_FALSE(eventProxies_.empty());
            EXPECT_TRUE(SameBinder(eventProxies_.back(), unregistered));
        }
    } else {
        EXPECT_FALSE(Client().DisableLocalCache());
    }
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheTransitionTest, ::testing::ValuesIn(kTransitions), CaseName());

// Records reach the cache from the registration answer and from a push, both
// through the one merge rule.
struct MergeCase {
    const char* name;
    std::vector<int32_t> requested;
    std::vector<SchedulingConfig> answer;
    std::vector<SchedulingConfig> pushed;
    std::vector<SchedulingConfig> cache;  // afterwards, in order
};

const std::vector<MergeCase> kMerges = {
        // Every field of the later occurrence wins; the record keeps its place.
        {"DuplicateInPushKeepsLastValues",
         {kUidA, kUidB},
         {Config(kUidA, 5, false, true), Config(kUidB, 3, false, true)},
         {Config(kUidA, 1, false, false), Config(kUidC, 2, false, true),
          Config(kUidA, 9, true, false)},
         {Config(kUidA, 9, true, false), Config(kUidB, 3, false, true),
          Config(kUidC, 2, false, true)}},
        {"DuplicateInAnswerKeepsLastValues",
         {kUidA, kUidB},
         {Config(kUidA, 1, false, true), Config(kUidB, 2, false, true),
          Config(kUidA, -9, false, true)},
         {Config(kUidB, 4, false, false)},
         {Config(kUidA, -9, false, true), Config(kUidB, 4, false, false)}},
        // Records for UIDs nobody asked for, one of them the process's own,
        // which is read through isAllowedSelf.
        {"UnrequestedUidsAreAdded",
         {kUidA},
         {Config(kUidA, 5, false, true), Config(kUidC, 7, false, true)},
         {Config(kUidD, 3, false, true), Config(-1, 4, true, false)},
         {Config(kUidA, 5, false, true), Config(kUidC, 7, false, true),
          Config(kUidD, 3, false, true), Config(-1, 4, true, false)}},
        {"EmptyPushChangesNothing",
         {kUidA, kUidB},
         {Config(kUidA, 5, false, true), Config(kUidB, 3, true, false)},
         {},
         {Config(kUidA, 5, false, true), Config(kUidB, 3, true, false)}},
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheMergeTest : public LocalCacheTestBase,
                            public ::testing::WithParamInterface<MergeCase> {
  protected:
    // -1 in a case stands for the process's own UID.
    std::vector<SchedulingConfig> Resolve(std::vector<SchedulingConfig> configs) const {
        for (SchedulingConfig& config : configs) {
            if (config.uid == -1) config.uid = proxyUid_;
        }
        return configs;
    }
};

TEST_P(LocalCacheMergeTest, KeepsOneRecordPerUidWithItsLastValues) {
    const MergeCase& c = GetParam();
    Register();
    const std::shared_ptr<IConfigChangeListener> listener =
            EnableWith(c.requested, Resolve(c.answer));
    logs_.Clear();

    PushConfigs(listener, Resolve(c.pushed));

    EXPECT_THAT(Logs(),
                ElementsAre(Logged{DEBUG, "Received onConfigChanged with " +
                                                  std::to_string(c.pushed.size()) + " configs"}));
    const std::vector<SchedulingConfig> expected = Resolve(c.cache);
    for (const SchedulingConfig& record : expected) ExpectCacheAnswer(record);
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheMergeTest, ::testing::ValuesIn(kMerges), CaseName());

// The count in the INFO line is the length of the list the caller gave, which
// goes to the service as it is, duplicates included.
struct CountCase {
    const char* name;
    std::vector<int32_t> requested;
    std::vector<SchedulingConfig> answer;
};

const std::vector<CountCase> kCounts = {
        {"FewerRecordsThanUids", {kUidA, kUidB, kUidC}, {Config(kUidA, 1, false, true)}},
        {"EmptyList", {}, {Config(kUidA, 1, false, true), Config(kUidB, 2, false, true)}},
        {"DuplicateUidsAndMoreRecords",
         {kUidA, kUidA},
         {Config(kUidA, 1, false, true), Config(kUidB, 2, false, true),
          Config(kUidC, 3, false, true), Config(kUidD, 4, false, true)}},
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheCountTest : public LocalCacheTestBase,
                            public ::testing::WithParamInterface<CountCase> {};

TEST_P(LocalCacheCountTest, InfoLineCountsRequestedUids) {
    const CountCase& c = GetParam();
    Register();
    EnableWith(c.requested, c.answer);
    EXPECT_EQ(1u, logs_.Count("Local cache enabled for " + std::to_string(c.requested.size()) +
                              " UIDs."));
    for (const SchedulingConfig& record : c.answer) ExpectCacheAnswer(record);
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheCountTest, ::testing::ValuesIn(kCounts), CaseName());

// Batches of records for the merge tables below, made by rule so that large cases stay
// short to write.

// `count` records for first, first + stride, ...; their offsets start at `offset`, and
// the flags vary with the offset.
std::vector<SchedulingConfig> Run(int32_t first, int32_t stride, int count, int32_t offset = 1) {
    std::vector<SchedulingConfig> records;
    for (int i = 0; i < count; ++i) {
        const int32_t value = offset + i;
        // Wraps around past INT32_MAX, as a stride over the whole UID range must.
        const uint32_t uid = static_cast<uint32_t>(first) +
                             static_cast<uint32_t>(i) * static_cast<uint32_t>(stride);
        records.push_back(Config(static_cast<int32_t>(uid), value, value % 3 == 0, value % 2 == 0));
    }
    return records;
}

std::vector<SchedulingConfig> Shuffled(std::vector<SchedulingConfig> records, uint32_t seed) {
    std::shuffle(records.begin(), records.end(), std::mt19937(seed));
    return records;
}

std::vector<SchedulingConfig> Joined(std::vector<SchedulingConfig> a,
                                     const std::vector<SchedulingConfig>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `count` records drawn at random from `uids` distinct UIDs from `first` on, so that most
// UIDs come several times, in and across batches.
std::vector<SchedulingConfig> Drawn(int32_t first, int uids, int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int32_t> pick(0, uids - 1);
    std::vector<SchedulingConfig> records;
    for (int i = 0; i < count; ++i) {
        const int32_t value = static_cast<int32_t>(random());
        records.push_back(Config(first + pick(random), value, value % 3 == 0, value % 2 == 0));
    }
    return records;
}

// `count` records for UIDs drawn from the whole range, a few of them repeated.
std::vector<SchedulingConfig> RandomUids(int count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<SchedulingConfig> records;
    for (int i = 0; i < count; ++i) {
        const int32_t uid = static_cast<int32_t>(random());
        records.push_back(Config(uid, i, i % 3 == 0, i % 2 == 0));
    }
    return records;
}

// `count` UIDs from `first` on whose probes start in the last slot of every index of up
// to 2^16 slots (or in the first, with `last` false): they collide there, and a chain from
// the last slot wraps around to the table's start.
std::vector<int32_t> Colliding(int32_t first, int count, bool last = true) {
    constexpr uint32_t kShift = 16;
    const std::size_t slot = last ? (std::size_t{1} << (32 - kShift)) - 1 : 0;
    std::vector<int32_t> uids;
    for (uint32_t uid = static_cast<uint32_t>(first); static_cast<int>(uids.size()) < count; ++uid) {
        if (scheduling::ClientInternals::HomeSlot(static_cast<int32_t>(uid), kShift) == slot) {
            uids.push_back(static_cast<int32_t>(uid));
        }
    }
    return uids;
}

std::vector<SchedulingConfig> ConfigsFor(const std::vector<int32_t>& uids, int32_t offset) {
    std::vector<SchedulingConfig> records;
    for (int32_t uid : uids) records.push_back(Config(uid, offset++, uid % 2 == 0, true));
    return records;
}

std::vector<int32_t> Slice(const std::vector<int32_t>& uids, std::size_t from, std::size_t to) {
    return std::vector<int32_t>(uids.begin() + from, uids.begin() + to);
}

// A step of a records case: a batch to merge, or, when empty of value, emptying.
using Step = std::optional<std::vector<SchedulingConfig>>;

struct RecordsCase {
    const char* name;
    std::function<std::vector<Step>()> steps;
    // UIDs looked up after every step besides those the model holds and their neighbours:
    // found exactly when the model holds them.
    std::function<std::vector<int32_t>()> lookups = [] { return std::vector<int32_t>{}; };
};

// One case a row, as the table reads.
// clang-format off
const std::vector<RecordsCase> kRecordsCases = {
        {"EmptyBatches", [] { return std::vector<Step>{std::vector<SchedulingConfig>{}, Step{}}; }},
        // Up to the size that is scanned, then one past it within a batch that also
        // repeats its first UID.
        {"AcrossTheScanLimit",
         [] {
             return std::vector<Step>{Run(kUidA, 1, 8), Shuffled(Run(kUidA, 1, 8, 50), 1),
                                      Joined(Run(kUidA + 8, 1, 2, 90), Run(kUidA, 1, 1, 99))};
         }},
        // One new UID per batch, through every growth of the index up to 300 records.
        {"OneByOne",
         [] {
             std::vector<Step> steps;
             for (int i = 0; i < 300; ++i) steps.push_back(Run(kUidA + 7 * i, 1, 1, i));
             return steps;
         }},
        {"ExtremeUids",
         [] {
             std::vector<SchedulingConfig> uids;
             for (int32_t uid : {INT32_MIN, INT32_MAX, -1, 0, 1, INT32_MIN + 1, INT32_MAX - 1}) {
                 uids.push_back(Config(uid, uid / 2, true, false));
             }
             return std::vector<Step>{Joined(uids, Run(-5, 1, 20)), Shuffled(uids, 2),
                                      Run(INT32_MIN, 1 << 27, 32)};
         }},
        // UIDs that differ only in their high bits, or only in their low bits.
        {"StridedUids",
         [] {
             return std::vector<Step>{Run(0, 1 << 26, 64), Run(3, 1 << 16, 2000),
                                      Shuffled(Run(3, 1 << 16, 2000, 7), 3)};
         }},
        {"ManyDuplicatesInRandomOrder",
         [] {
             std::vector<Step> steps;
             for (uint32_t i = 0; i < 20; ++i) steps.push_back(Drawn(kUidA, 1000, 500, i));
             return steps;
         }},
        // Emptied when the index is built, and filled again.
        {"EmptiedAndRefilled",
         [] {
             return std::vector<Step>{Run(kUidA, 1, 100), Step{}, Run(kUidB, 3, 5),
                                      Run(kUidA, 1, 100, 9)};
         }},
        // Hashes that no progression of UIDs produces: chains of every length, anywhere.
        {"RandomUids",
         [] {
             const std::vector<SchedulingConfig> first = RandomUids(10000, 7);
             return std::vector<Step>{first, Shuffled(Joined(RandomUids(3000, 8), first), 9),
                                      RandomUids(20, 10)};
         }},
        // A chain that starts in the last slot and goes on from the first, past UIDs
        // that belong there, through every growth of the index; lookups of colliding UIDs
        // never merged walk the whole chain.
        {"CollidingChainWrapsAroundTheEnd",
         [] {
             const std::vector<int32_t> atEnd = Colliding(kUidA, 60);
             return std::vector<Step>{
                     Joined(ConfigsFor(Colliding(kUidA, 4, false), 1), ConfigsFor(Slice(atEnd, 0, 12), 10)),
                     Joined(ConfigsFor(Slice(atEnd, 12, 24), 30), RandomUids(40, 11)),
                     Shuffled(ConfigsFor(Slice(atEnd, 0, 40), 100), 12), Step{},
                     ConfigsFor(Slice(atEnd, 20, 40), 200)};
         },
         [] { return Slice(Colliding(kUidA, 60), 40, 60); }},
        // 100,000 app UIDs in one batch, then 50,000 of them changed among 50,000 new
        // ones, all in random order.
        {"Large",
         [] {
             return std::vector<Step>{
                     Shuffled(Run(10000, 1, 100000), 4),
                     Shuffled(Joined(Drawn(10000, 100000, 50000, 5), Run(200000, 1, 50000)), 6)};
         }},
};
// clang-format on

void PrintTo(const RecordsCase& c, std::ostream* os) {
    *os << c.name;
}

class CacheRecordsTest : public ::testing::TestWithParam<RecordsCase> {};

// After every step the records and their lookups are those of the reference model:
// the same records in the same order, each found by its UID, and nothing found for UIDs
// the model does not hold.
TEST_P(CacheRecordsTest, MergesAndFindsAsTheReferenceModel) {
    zvr::cerulix::scheduling::CacheRecords records;
    ReferenceCache model;
    const std::vector<int32_t> lookups = GetParam().lookups();
    int step = 0;
    for (const Step& batch : GetParam().steps()) {
        SCOPED_TRACE("step " + std::to_string(step++));
        if (batch.has_value()) {
            records.MergeIntoLocalCache(*batch);
            model.Merge(*batch);
        } else {
            records.Clear();
            model.Clear();
        }
        ASSERT_EQ("",
                  FirstDifference(model.Records(), scheduling::ClientInternals::Records(records)));
        for (const SchedulingConfig& expected : model.Records()) {
            const SchedulingConfig* found = records.Find(expected.uid);
            ASSERT_NE(nullptr, found) << "uid " << expected.uid;
            ASSERT_EQ(expected, *found);
            const int32_t neighbour = static_cast<int32_t>(static_cast<uint32_t>(expected.uid) + 1);
            if (!model.Holds(neighbour)) {
                ASSERT_EQ(nullptr, records.Find(neighbour)) << "uid " << neighbour;
            }
        }
        for (int32_t uid : lookups) {
            ASSERT_EQ(model.Holds(uid), records.Find(uid) != nullptr) << "uid " << uid;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, CacheRecordsTest, ::testing::ValuesIn(kRecordsCases), CaseName());

// The same through the client: the registration answer and pushes that the service
// sends over the binder, merged into the cache that decisions read. After each of them
// the cache holds the model's records; a sample of them, and UIDs it does not hold,
// decide as they must.
struct ClientRecordsCase {
    const char* name;
    std::function<std::vector<SchedulingConfig>()> answer;
    std::function<std::vector<std::vector<SchedulingConfig>>()> pushes;
};

const std::vector<ClientRecordsCase> kClientRecordsCases = {
        {"Small", [] { return Run(kUidA, 1, 5); },
         [] {
             return std::vector<std::vector<SchedulingConfig>>{
                     Drawn(kUidA, 7, 6, 1), Joined(Run(kUidA + 3, 1, 12, 40), Run(kUidA, 1, 2, 70))};
         }},
        // A push of the most a device's oneway space holds, then one that changes many.
        {"Large", [] { return Run(10000, 1, 1000); },
         [] {
             return std::vector<std::vector<SchedulingConfig>>{
                     Shuffled(Joined(Run(20000, 1,
                                         static_cast<int>(reference::kLargestPushRecords) - 500),
                                     Drawn(10000, 1000, 500, 2)),
                              3),
                     Drawn(10000, 50000, 20000, 4)};
         }},
};

void PrintTo(const ClientRecordsCase& c, std::ostream* os) {
    *os << c.name;
}

class LocalCacheRecordsTest : public LocalCacheTestBase,
                              public ::testing::WithParamInterface<ClientRecordsCase> {
  protected:
    // Every record of a short cache, else about a hundred spread over it and the last.
    void ExpectDecisionsFrom(const ReferenceCache& model) {
        const std::vector<SchedulingConfig>& records = model.Records();
        const std::size_t stride = std::max<std::size_t>(1, records.size() / 100);
        for (std::size_t i = 0; i < records.size(); i += stride) ExpectCacheAnswer(records[i]);
        ExpectCacheAnswer(records.back());
        ExpectServiceAnswer(kUidUncached);
    }
};

TEST_P(LocalCacheRecordsTest, CacheHoldsTheModelsRecords) {
    const ClientRecordsCase& c = GetParam();
    Register();
    const std::vector<SchedulingConfig> answer = c.answer();
    ReferenceCache model;
    model.Merge(answer);
    const std::shared_ptr<IConfigChangeListener> listener = EnableWith({kUidA}, answer);
    ExpectDecisionsFrom(model);

    int push = 0;
    for (const std::vector<SchedulingConfig>& batch : c.pushes()) {
        SCOPED_TRACE("push " + std::to_string(push++));
        PushConfigs(listener, batch);
        model.Merge(batch);
        ExpectDecisionsFrom(model);
    }
}

INSTANTIATE_TEST_SUITE_P(, LocalCacheRecordsTest, ::testing::ValuesIn(kClientRecordsCases),
                         CaseName());

using LocalCacheTest = LocalCacheTestBase;

// The callback does not ask whether it is still the client's listener: one
// taken out by a disable merges while a new listener keeps the cache on.
TEST_F(LocalCacheTest, TakenOutListenerMergesWhileCacheIsReenabled) {
    Register();
    const std::shared_ptr<IConfigChangeListener> first =
            EnableWith({kUidA}, {Config(kUidA, 5, false, true)});
    std::shared_ptr<IConfigChangeListener> unregistered;
    ExpectUnregister(&unregistered);
    ASSERT_TRUE(Client().DisableLocalCache());
    EXPECT_TRUE(SameBinder(first, unregistered));
    const std::shared_ptr<IConfigChangeListener> second =
            EnableWith({kUidB}, {Config(kUidB, 6, false, true)});
    ASSERT_FALSE(SameBinder(first, second));

    PushConfigs(first, {Config(kUidA, 8, false, true), Config(kUidC, -2, false, true)});

    // The first enable's record went with the disable; the push merged.
    ExpectCacheAnswer(Config(kUidB, 6, false, true));
    ExpectCacheAnswer(Config(kUidA, 8, false, true));
    ExpectCacheAnswer(Config(kUidC, -2, false, true));
}

// A disable frees what the cache held: both copies' records and indexes, however many
// there were. The heap in use goes back to where it stood before the enable.
TEST_F(LocalCacheTest, DisableFreesBothCopiesOfTheRecords) {
    // An answer and two pushes, each within what one transaction carries.
    constexpr int kRecords = 40000;
    constexpr int kPushed = kRecords / 2;
    const std::vector<SchedulingConfig> answer = testing::Run(kUidA, 1, kRecords);
    const std::vector<SchedulingConfig> pushed = testing::Run(kUidA + kRecords, 1, kPushed);
    const std::vector<SchedulingConfig> pushedAgain =
            testing::Run(kUidA + kRecords + kPushed, 1, kPushed);
    Register();
    std::shared_ptr<IConfigChangeListener> listener;
    EXPECT_CALL(*service_, registerConfigListener(_, ElementsAre(kUidA), _))
            .WillOnce(SaveListenerAndReturn(&listener, answer));
    EXPECT_CALL(*service_, unregisterConfigListener(_)).WillOnce(OkStatus);
    const uint64_t before = HeapBytesInUse();

    ASSERT_TRUE(Client().EnableLocalCache({kUidA}));
    PushConfigs(listener, pushed);
    PushConfigs(listener, pushedAgain);
    ExpectCacheAnswer(answer.front());
    ExpectCacheAnswer(pushedAgain.back());
    ASSERT_TRUE(Client().DisableLocalCache());
    AHostBinder_waitForIdle();
    const uint64_t after = HeapBytesInUse();

    ExpectServiceAnswer(kUidA);
    // One copy of the records alone took 12 bytes a record, 960 KB here.
    EXPECT_LT(after, before + 64 * 1024)
            << after - before << " bytes more with the cache off than before it was enabled";
}

// A listener outlives the context it was made for when the service still holds
// it. It must neither keep the context alive nor touch it afterwards.
TEST_F(LocalCacheTest, NotificationAfterContextIsGoneIsAcknowledgedAndIgnored) {
    using zvr::cerulix::scheduling::ClientContext;
    auto context = std::make_shared<ClientContext>();
    const std::weak_ptr<ClientContext> watch = context;
    const std::shared_ptr<ConfigChangeListenerImpl> listener =
            ndk::SharedRefBase::make<ConfigChangeListenerImpl>(context);
    // The service side reaches the listener through a proxy, on a binder thread.
    constexpr char kName[] = "local_cache_test.listener";
    ASSERT_EQ(EX_NONE, AServiceManager_addService(listener->asBinder().get(), kName));
    const std::shared_ptr<IConfigChangeListener> proxy =
            IConfigChangeListener::fromBinder(ndk::SpAIBinder(AServiceManager_checkService(kName)));
    ASSERT_NE(nullptr, proxy);

    // While the context lives, the listener merges into its enabled cache.
    {
        using zvr::cerulix::scheduling::LocalCacheWriter;
        LocalCacheWriter writer(*context);
        writer.Publish(LocalCacheWriter::From::kEmpty, {}, LocalCacheWriter::State::kEnabled);
    }
    PushConfigs(proxy, {Config(kUidA, 1, false, true)});
    {
        const zvr::cerulix::scheduling::ReaderLock lock(context->cacheMutex);
        const SchedulingConfig* found = context->localCache->Find(kUidA);
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(Config(kUidA, 1, false, true), *found);
    }

    context.reset();
    ASSERT_TRUE(watch.expired());
    logs_.Clear();

    PushConfigs(proxy, {Config(kUidB, 2, false, true)});
    EXPECT_TRUE(listener->onConfigChanged({Config(kUidB, 2, false, true)}).isOk());

    const Logged gone{WARNING, "ClientContext is destroyed, ignoring onConfigChanged."};
    EXPECT_THAT(Logs(), ElementsAre(gone, gone));
}

// Both operations run inside their section, closed on the early returns too,
// with the connection step nested in it.
TEST_F(LocalCacheTest, OperationsRunInsideTheirTraceSections) {
    SetHalTracingEnabled(true);
    const std::string enable = scheduling::kEnableLocalCacheSection;
    const std::string disable = scheduling::kDisableLocalCacheSection;
    const std::string connect = scheduling::kEnsureConnectionSection;

    EXPECT_FALSE(Client().EnableLocalCache({kUidA}));  // no service
    EXPECT_FALSE(Client().DisableLocalCache());        // no listener
    Register();
    EnableWith({kUidA}, {Config(kUidA, 1, false, true)});
    std::shared_ptr<IConfigChangeListener> unregistered;
    ExpectUnregister(&unregistered);
    EXPECT_TRUE(Client().DisableLocalCache());

    std::string error;
    EXPECT_THAT(NestedSections(TraceEvents(), &error),
                ElementsAre("0:" + enable, "1:" + connect, "0:" + disable, "0:" + enable,
                            "1:" + connect, "0:" + disable, "1:" + connect));
    EXPECT_EQ("", error);
}

}  // namespace
}  // namespace zvr::cerulix::testing
