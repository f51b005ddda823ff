// Mixing a recording into one track and finding when each participant spoke.
#include "local_audio/local_audio.hpp"
#include "support/temp_dir.hpp"
#include "zelt/recordings/mix.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nlohmann::json;
using zelt::recordings::Segment;
using zelt::testing::TempDir;

// A track of whole frames: every sample of a frame holds the frame's level,
// so the frame's RMS is exactly that level.
std::vector<int16_t> frames_at(size_t frames, int16_t quiet, std::initializer_list<std::pair<size_t, size_t>> loud,
                               int16_t level) {
  std::vector<int16_t> samples(frames * zelt::recordings::kFrameSamples, quiet);
  // The pairs are frame numbers with the last one included, so {10, 19} fills samples 3200 to
  // 6399. The 320 here must equal kFrameSamples, which sizes the track, and a pair must end below
  // the frame count or the fill runs past the vector.
  for (const auto& [first, last] : loud) {
    std::fill(samples.begin() + static_cast<std::ptrdiff_t>(first * 320),
              samples.begin() + static_cast<std::ptrdiff_t>((last + 1) * 320), level);
  }
  return samples;
}

// Writes a 16-bit WAV file: the 44-byte header, then the samples as they lie in memory.
void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples) {
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  const auto header = local_audio::wav_header(bytes);
  std::string out(header.begin(), header.end());
  // The resize keeps the header and makes room behind it. Without it the copy would write past the
  // end of the string.
  out.resize(44 + bytes);
  std::memcpy(out.data() + 44, samples.data(), bytes);
  zelt::testing::write_file(path, out);
}

// 1000 samples are three full frames of 320 and a rest of 40, hence four levels.
TEST(Speech, FramesAreTwentyMillisecondsWithAShorterLastOne) {
  std::vector<int16_t> samples(1000, 0);
  for (size_t i = 960; i < 1000; i += 2) samples[i] = 400;  // the last 40 samples: half at 400
  const auto levels = zelt::recordings::frame_levels(samples);
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0], 0.0);
  // The mean is taken over the 40 samples present: 20 × 160000 / 40 = 80000, whose root is about
  // 282.8. Dividing by a full 320 would give 100.
  EXPECT_DOUBLE_EQ(levels[3], std::sqrt(20.0 * 400 * 400 / 40));
  EXPECT_TRUE(zelt::recordings::frame_levels({}).empty());
  EXPECT_TRUE(zelt::recordings::speech({}).empty());
}

// The positive levels are sorted upwards and the one at index count / 5 is tripled. With 50 five
// times and 900 twice that is index 7 / 5 = 1, so 50 and not 900. In the fourth case, counting the
// two zeros would put a zero at index 1 and give 300 instead of 600.
TEST(Speech, ThresholdIsThreeTimesTheFifthLevelButNeverBelowThreeHundred) {
  struct Case {
    std::vector<double> levels;
    double threshold;
  };
  const std::vector<Case> cases = {
      {{}, 300},
      {{0, 0, 0}, 300},                          // silence: no positive levels
      {{50, 50, 50, 50, 50, 900, 900}, 300},     // 3 × 50 = 150 is raised to the floor
      {{0, 0, 900, 200, 200, 200, 200}, 600},    // zeros do not count; fifth of five is index 1
      {{1000, 10, 200, 200, 200, 200, 200, 200, 200, 200}, 600},  // index 2 of the sorted ten
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelt::recordings::speech_threshold(c.levels), c.threshold) << ::testing::PrintToString(c.levels);
  }
}

TEST(Speech, LoudRunsMergeAcrossShortGapsAndShortOnesAreDropped) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
    std::vector<Segment> expected;
  };
  const std::vector<Case> cases = {
      {"silence", std::vector<int16_t>(100 * 320, 0), {}},
      {"one loud frame is too short", frames_at(100, 10, {{50, 50}}, 1000), {}},
      {"a gap of 0.2 s merges", frames_at(100, 10, {{10, 19}, {30, 39}}, 1000), {{0.2, 0.8}}},
      {"a gap of 0.4 s keeps both", frames_at(100, 10, {{10, 19}, {40, 49}}, 1000), {{0.2, 0.4}, {0.8, 1.0}}},
      {"five frames (0.1 s) are dropped", frames_at(100, 10, {{0, 4}}, 1000), {}},
      {"eight frames (0.16 s) stay", frames_at(100, 10, {{0, 7}}, 1000), {{0.0, 0.16}}},
      {"speech to the end closes there", frames_at(100, 10, {{90, 99}}, 1000), {{1.8, 2.0}}},
      {"short bursts merged survive as one", frames_at(100, 10, {{10, 11}, {20, 21}, {30, 31}}, 1000), {{0.2, 0.64}}},
      {"the floor: 250 is below 300", frames_at(100, 50, {{20, 39}}, 250), {}},
      {"the floor: 350 is above 300", frames_at(100, 50, {{20, 39}}, 350), {{0.4, 0.8}}},
      {"a noisy track: 500 is below 3 × 200", frames_at(100, 200, {{20, 39}}, 500), {}},
      {"a noisy track: 700 is above 3 × 200", frames_at(100, 200, {{20, 39}}, 700), {{0.4, 0.8}}},
      {"negative samples are as loud", frames_at(100, -10, {{10, 19}}, -1000), {{0.2, 0.4}}},
  };
  for (const auto& c : cases) {
    const auto got = zelt::recordings::speech(c.samples);
    // A wrong count must end the test here, because the loop below indexes the expected list by
    // the size of the result.
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i][0], c.expected[i][0]) << c.what;
      EXPECT_DOUBLE_EQ(got[i][1], c.expected[i][1]) << c.what;
    }
  }
}

// 30000 + 10000 goes over the limit and becomes 32767, its negative twin becomes -32768, and 100 -
// 300 stays -200. The last two samples come from the longer track alone.
TEST(Mixer, SumsAreClampedAtTheSixteenBitLimitsAndTheLongestTrackSetsTheLength) {
  zelt::recordings::Mixer mixer;
  const std::vector<int16_t> a = {30000, -30000, 100, 7, 32767};
  const std::vector<int16_t> b = {10000, -10000, -300};
  mixer.add(a, "a", "Анна");
  mixer.add(b, "b", nullptr);
  // A track without samples adds no sound but still gets its entry in the speech list.
  mixer.add({}, "c", "Пусто");
  // Finishing consumes the mixer, so nothing may be added afterwards.
  auto mixed = std::move(mixer).finish();
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed.value().samples, (std::vector<int16_t>{32767, -32768, -200, 7, 32767}));
  // The entries follow the order of the add calls, and the keys are in alphabetical order because
  // the JSON library sorts them. Five samples make a single frame, too short to count as speech.
  EXPECT_EQ(mixed.value().speech.dump(),
            R"([{"name":"Анна","participantId":"a","speech":[]},)"
            R"({"name":null,"participantId":"b","speech":[]},)"
            R"({"name":"Пусто","participantId":"c","speech":[]}])");
}

// The error depends on the samples and not on the number of tracks: two empty tracks fail just
// like a mixer that got none.
TEST(Mixer, NoSamplesAtAllIsNoSound) {
  zelt::recordings::Mixer empty;
  EXPECT_EQ(std::move(empty).finish().error(), "в записи нет звука");
  zelt::recordings::Mixer silent_tracks;
  silent_tracks.add({}, "a", nullptr);
  silent_tracks.add({}, "b", nullptr);
  EXPECT_EQ(std::move(silent_tracks).finish().error(), "в записи нет звука");
}

// The file name without its extension becomes the participantId, and an entry without a name gets
// null.
TEST(MixTracks, ReadsTheListedFilesInOrderAndFailsWhollyOnAnUnreadableOne) {
  TempDir dir;
  write_wav(dir / "Анна.wav", frames_at(100, 10, {{10, 29}}, 1000));
  write_wav(dir / "bob.wav", {5, 6, 7});
  const json list = json::parse(R"([{"file":"Анна.wav","name":"Анна Петрова"},{"file":"bob.wav"}])");
  auto mixed = zelt::recordings::mix_tracks(dir.path(), list);
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ(mixed.value().samples.size(), 100u * 320);
  // 10 from the first track plus 5 from the second. The second has three samples, so sample 3 is
  // the first track's 10 alone.
  EXPECT_EQ(mixed.value().samples[0], 15);
  EXPECT_EQ(mixed.value().samples[3], 10);
  EXPECT_EQ(mixed.value().speech.dump(),
            R"([{"name":"Анна Петрова","participantId":"Анна","speech":[[0.2,0.6]]},)"
            R"({"name":null,"participantId":"bob","speech":[]}])");

  auto broken = list;
  broken.push_back({{"file", "gone.wav"}, {"name", "x"}});
  // The first two files are still readable, yet no partial mix comes back. The error names the
  // missing file.
  const auto failed = zelt::recordings::mix_tracks(dir.path(), broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("gone.wav"), std::string::npos) << failed.error();

  EXPECT_EQ(zelt::recordings::mix_tracks(dir.path(), json::array()).error(), "в записи нет звука");
}

}  // namespace
