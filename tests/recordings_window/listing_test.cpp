// The recordings list and details: which recordings count as live, which
// participants are listed, the track files with their names, lengths and
// order, and the summary of a folder.
#include "zelt/recordings/listing.hpp"

#include "support/recording_key.hpp"
#include "zelt/call/track_names.hpp"
#include "support/temp_dir.hpp"
#include "zelt/opus_track/records.hpp"
#include "zelt/recordings/track_file.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <limits>

namespace zelt::recordings {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Times here are milliseconds since the epoch. Handing this fixed value to is_live_at as the clock
// lets cases sit one millisecond from the limit without depending on when the test runs.
constexpr int64_t kNow = 1'700'000'000'000;

// The writer is not default-constructible, which a future's value must be.
boost::asio::awaitable<std::optional<result<TrackWriter>>> open_writer(fs::path path) {
  // The path is taken by value, so it lives in the coroutine frame until open finishes. The
  // co_return wraps the whole result in the optional, so a failed open still gives a filled
  // optional, and callers must check the result inside it.
  co_return co_await TrackWriter::open(std::move(path));
}

// A recording is live when its metadata has no end, or a null one, and updatedAt is an integer
// less than 30,000 ms from the clock in either direction. The limit itself is outside: 29,999 is
// live, 30,000 is not.
TEST(RecordingsListing, LiveOnlyWithoutAnEndAndWithin30SecondsOfNowEitherWay) {
  struct Case {
    const char* what;
    json meta;
    bool live;
  };
  // The last rows guard types and arithmetic. The double equals kNow in value and still does not
  // count, so the JSON type decides. For the smallest int64, kNow minus the update time does not
  // fit in 64 signed bits, so a plain subtraction would overflow.
  const Case cases[] = {
      {"updated 10 s ago", {{"updatedAt", kNow - 10'000}, {"endedAt", nullptr}}, true},
      {"updated 29.999 s ago", {{"updatedAt", kNow - 29'999}}, true},
      {"updated 30 s ago", {{"updatedAt", kNow - 30'000}}, false},
      {"updated 40 s ago", {{"updatedAt", kNow - 40'000}}, false},
      {"ended", {{"updatedAt", kNow - 1'000}, {"endedAt", kNow - 1'000}}, false},
      {"ended with a non-null text", {{"updatedAt", kNow}, {"endedAt", "x"}}, false},
      // A clock set back must not lock a recording for as long as it was off.
      {"updated 10 s ahead", {{"updatedAt", kNow + 10'000}}, true},
      {"updated an hour ahead", {{"updatedAt", kNow + 3'600'000}}, false},
      {"no update time", {{"startedAt", kNow}}, false},
      {"update time not an integer", {{"updatedAt", static_cast<double>(kNow)}}, false},
      {"update time beyond 64 bits", {{"updatedAt", std::numeric_limits<uint64_t>::max()}}, false},
      {"the smallest update time", {{"updatedAt", std::numeric_limits<int64_t>::min()}}, false},
      {"no metadata", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_live_at(c.meta, kNow), c.live) << c.what;
  EXPECT_TRUE(is_live_at(json{{"updatedAt", 10'000}}, -5)) << "a clock before the epoch reads as 0";
}

TEST(RecordingsListing, ParticipantsWithoutAnIdOrTheUserAreDroppedWhenNamedLikeBots) {
  // Only a name that ends in "bot", in either case, marks an entry for dropping: "Robot" goes,
  // "Abbott" stays. A participantId or a true "me" rescues such a name, but a null participantId
  // counts as none. A name that is not a string cannot match and is kept, while an entry that is
  // not an object is skipped.
  const json meta = {{"participants",
                      {{{"name", "Notes-Bot"}},
                       {{"name", "Robot"}},
                       {{"name", "Abbott"}},
                       {{"name", "Helper Bot"}, {"participantId", "p1"}},
                       {{"name", "Мой-bot"}, {"me", true}},
                       {{"name", 5}},
                       {{"name", "recorder-bot"}, {"participantId", nullptr}},
                       "not an object"}}};
  std::vector<json> names;
  for (const auto& p : people(meta)) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<json>{"Abbott", "Helper Bot", "Мой-bot", 5}));
  // Metadata of the wrong shape gives an empty array, not null or an exception, so callers can
  // iterate the answer unchecked.
  EXPECT_EQ(people(json{{"participants", "none"}}), json::array());
  EXPECT_EQ(people(nullptr), json::array());
}

TEST(RecordingsListing, TracksHaveNamesLengthsAndTheUsersOwnFirst) {
  TempDir dir;
  write_file(dir / "p-anna.pcm.enc", std::string(64'064, 'x'));
  write_file(dir / "Борис.aac.enc", std::string(10, 'x'));
  write_file(dir / "Zed.aac.enc", std::string(20, 'x'));
  write_file(dir / "Anna (я) (я).pcm.enc", std::string(32'000, 'x'));
  // This empty track and the three files after it must stay out of the listing, which is why four
  // entries are expected from eight files.
  write_file(dir / "empty.opus.enc", "");
  write_file(dir / "meeting.json", "{}");
  write_file(dir / "x.aac.tmp", "zz");
  write_file(dir / "notes.txt", "zz");
  // A participant is matched to a track by comparing participantId with the file name without its
  // extensions. Zed's null name makes the listing fall back to that stem.
  const json meta = {
      {"participants",
       {{{"participantId", "p-anna"}, {"name", "Анна"}, {"me", false}},
        {{"participantId", "Zed"}, {"name", nullptr}, {"me", true}}}},
      {"tracks",
       {{{"file", "Борис.aac.enc"}, {"seconds", 61.5}},
        {{"file", "Zed.aac.enc"}, {"seconds", "long"}},
        {{"file", "Zed.aac.enc"}, {"seconds", 5}}}},
  };
  const json got = tracks(dir.path(), meta);
  // This has to be an assertion that stops the test, because indexing a const json array past its
  // end is undefined.
  ASSERT_EQ(got.size(), 4u) << got.dump();
  // The user's own tracks first (a matching participant's "me", else the
  // marker), then by name in byte order: Latin before Cyrillic.
  EXPECT_EQ(got[0], (json{{"file", "Anna (я) (я).pcm.enc"}, {"participantId", nullptr}, {"name", "Anna"},
                          {"me", true}, {"seconds", 1.0}, {"bytes", 32'000}}));
  // The first listed length decides; one that is no number leaves it unknown.
  EXPECT_EQ(got[1], (json{{"file", "Zed.aac.enc"}, {"participantId", "Zed"}, {"name", "Zed"}, {"me", true},
                          {"seconds", nullptr}, {"bytes", 20}}));
  // A raw track's length comes from its file size at 32,000 bytes a second: 64,064 / 32,000 =
  // 2.002. The size includes the framing of the encrypted blocks, hence the extra 0.002.
  EXPECT_EQ(got[2], (json{{"file", "p-anna.pcm.enc"}, {"participantId", "p-anna"}, {"name", "Анна"},
                          {"me", false}, {"seconds", 2.002}, {"bytes", 64'064}}));
  // The size of a compressed file does not tell its length, so the 61.5 comes from the metadata.
  EXPECT_EQ(got[3], (json{{"file", "Борис.aac.enc"}, {"participantId", nullptr}, {"name", "Борис"},
                          {"me", false}, {"seconds", 61.5}, {"bytes", 10}}));
  EXPECT_EQ(tracks(dir / "missing", meta), json::array());
}

TEST(RecordingsListing, TheOwnTrackOfAUserWithoutIdentityIsListedAsTheUsers) {
  TempDir dir;
  // Named as the call names it: the file-safe name, then the marker.
  const std::string own = call::own_track_stem(dir.path(), "", "Иван (Ваня)");
  write_file(dir / (own + ".pcm.enc"), std::string(32'000, 'x'));
  write_file(dir / "Борис.pcm.enc", std::string(32'000, 'x'));
  // With a null participantId nothing links this entry to a file, so "me" in the listing has to
  // come from the marker in the file name.
  const json meta = {{"participants", {{{"name", "Иван (Ваня)"}, {"me", true}, {"participantId", nullptr}}}}};
  const json got = tracks(dir.path(), meta);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["file"], own + ".pcm.enc");
  EXPECT_EQ(got[0]["me"], true);
  // The parentheses of the user's own name became underscores when the stem was made, so they
  // cannot be mistaken for the marker, which is stripped here.
  EXPECT_EQ(got[0]["name"], "Иван _Ваня_");
  EXPECT_EQ(got[1]["me"], false);
  // With an identity the track is named by it, as every participant's is.
  EXPECT_EQ(call::own_track_stem(dir.path(), "u-7", "Иван"), "u-7");
}

TEST(RecordingsListing, ARawTrackBesideItsCompressedCopyIsListedOnceAndDamageIsShown) {
  TempDir dir;
  write_file(dir / "anna.pcm.enc", std::string(64'064, 'x'));
  write_file(dir / "anna.aac.enc", std::string(500, 'x'));
  write_file(dir / "boris.pcm.enc", std::string(32'032, 'x'));
  const json meta = {{"tracks",
                      {{{"file", "anna.aac.enc"},
                        {"seconds", 1.5},
                        {"source", "anna.pcm.enc"},
                        {"damaged", "кусок 3 повреждён"}}}}};
  const json got = tracks(dir.path(), meta);
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["file"], "anna.aac.enc");
  // The stored length of the copy is used, not the 2.002 s that the size of the raw source would
  // give.
  EXPECT_EQ(got[0]["seconds"], 1.5);
  EXPECT_EQ(got[0]["damaged"], "кусок 3 повреждён");
  EXPECT_EQ(got[1]["file"], "boris.pcm.enc");
  EXPECT_FALSE(got[1].contains("damaged"));
  const json listed = summary("call-1", dir.path(), meta);
  EXPECT_EQ(listed["damaged"], 1);
  // The hidden raw source adds nothing to the total: its 64,064 bytes are left out, just as it is
  // left out of the list.
  EXPECT_EQ(listed["bytes"], 500 + 32'032);
}

TEST(RecordingsListing, AnOpusTrackWithoutAStoredLengthIsMeasured) {
  testing::ensure_recording_key();
  TempDir dir;
  const fs::path path = dir / "call-5" / "Вера.opus.enc";
  {
    // The get() blocks the test thread until the coroutine has finished on the runtime's strand.
    // The enclosing scope destroys the writer before the track is listed.
    auto opened = *boost::asio::co_spawn(runtime::strand(), open_writer(path), boost::asio::use_future).get();
    ASSERT_TRUE(opened) << opened.error();
    auto writer = std::move(opened).value();
    const std::vector<uint8_t> payload{0xF8, 0xFF, 0xFE};
    opus_track::append_segment_start(writer.pending(), 0);
    // Positions count samples at Opus's 48 kHz clock. Fifty packets 960 apart end at 50 * 960 =
    // 48,000, which is the one second expected below.
    for (uint32_t i = 0; i < 50; ++i) opus_track::append_packet(writer.pending(), i * 960, payload);
    ASSERT_TRUE(writer.flush());
  }
  const json got = tracks(dir / "call-5", nullptr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0]["seconds"].get<double>(), 1.0);
  // A track whose block does not decrypt has no length, but is listed.
  write_file(dir / "call-5" / "Вера.opus.enc", std::string("\x1c\0\0\0", 4) + std::string(28, 'x'));
  EXPECT_TRUE(tracks(dir / "call-5", nullptr)[0]["seconds"].is_null());
}

TEST(RecordingsListing, SummaryOfAFolderWithoutMetadataAndWithIt) {
  TempDir dir;
  // The whole object is compared, so this also shows that "damaged" and "dropped" are absent when
  // there is nothing to report. The start is the number in the folder name, in seconds, times
  // 1000.
  EXPECT_EQ(summary("call-1700000000", dir.path(), nullptr),
            (json{{"id", "call-1700000000"},
                  {"title", "Встреча Zelt"},
                  {"startedAt", 1'700'000'000'000},
                  {"endedAt", nullptr},
                  {"updatedAt", nullptr},
                  {"live", false},
                  {"calendar", nullptr},
                  {"participants", 0},
                  {"seconds", 0.0},
                  {"bytes", 0},
                  {"lorvane", nullptr}}));
  // The start from the folder name: signed, and null when it is no number or too large.
  EXPECT_EQ(summary("call--5", dir.path(), nullptr)["startedAt"], -5000);
  EXPECT_EQ(summary("call-+7", dir.path(), nullptr)["startedAt"], 7000);
  EXPECT_TRUE(summary("call-x", dir.path(), nullptr)["startedAt"].is_null());
  EXPECT_TRUE(summary("call-", dir.path(), nullptr)["startedAt"].is_null());
  // This number still fits in 64 bits, but multiplying it by 1000 does not, so the overflow has to
  // be caught after parsing.
  EXPECT_TRUE(summary("call-9223372036854775807", dir.path(), nullptr)["startedAt"].is_null());

  write_file(dir / "a.pcm.enc", std::string(64'000, 'x'));
  write_file(dir / "b.aac.enc", std::string(100, 'x'));
  const json meta = {{"title", "Ретро"},
                     {"startedAt", 100},
                     {"endedAt", 5},
                     {"updatedAt", 5},
                     {"calendar", {{"id", "ev"}}},
                     {"lorvane", {{"id", "lv"}, {"sentAt", 9}}},
                     {"participants", {{{"name", "a-bot"}}, {{"name", "Вера"}}}},
                     {"tracks", {{{"file", "b.aac.enc"}, {"seconds", 7.5}}}}};
  const json got = summary("call-1", dir.path(), meta);
  EXPECT_EQ(got["title"], "Ретро");
  // A stored integer start wins over the folder name, which would give 1000 here.
  EXPECT_EQ(got["startedAt"], 100);
  EXPECT_EQ(got["endedAt"], 5);
  EXPECT_EQ(got["calendar"], meta["calendar"]);
  EXPECT_EQ(got["lorvane"], meta["lorvane"]);
  EXPECT_EQ(got["participants"], 1);
  // The length is that of the longest track, since tracks of a call run side by side: a.pcm.enc
  // lasts 2.0 s by its size and b.aac.enc 7.5 s, and they are not added up to 9.5.
  EXPECT_EQ(got["seconds"], 7.5);
  EXPECT_EQ(got["bytes"], 64'100);
  EXPECT_FALSE(got.contains("dropped"));
  // Audio the call had to drop while the disk refused it, in all.
  json dropping = meta;
  // Only numbers are summed, 12.5 + 3 = 15.5; the text value is passed over without spoiling the
  // total.
  dropping["dropped"] = {{"a.pcm.enc", 12.5}, {"b.opus.enc", 3}, {"c.opus.enc", "?"}};
  EXPECT_EQ(summary("call-1", dir.path(), dropping)["dropped"], 15.5);
  EXPECT_EQ(summary("call-1", dir.path(), json{{"title", ""}, {"startedAt", 1.5}})["title"], "Встреча Zelt");
  // A start that is not an integer is ignored like a missing one, so "call-1" supplies 1 * 1000.
  EXPECT_EQ(summary("call-1", dir.path(), json{{"startedAt", 1.5}})["startedAt"], 1000);
}

}  // namespace
}  // namespace zelt::recordings
