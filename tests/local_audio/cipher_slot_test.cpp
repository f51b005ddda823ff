// The recordings' cipher slot: filled once per process, and the recording key
// gate that opens only once the store in it has its key.
#include "zelt/recordings/cipher.hpp"

#include "local_audio/local_audio.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(RecordingsCipher, SetOnceAndReadyOnlyWithItsKey) {
  zelt::testing::TempDir tmp;
  zelt::testing::ScopedEnv home("HOME", (tmp / "home").c_str());
  zelt::testing::ScopedEnv keys("XDG_DATA_HOME", (tmp / "share").c_str());
  zelt::testing::ScopedEnv store("KIMUR_SE_STORE", "file");

  // No other test of this program touches the slot.
  EXPECT_EQ(zelt::recordings::cipher(), nullptr);
  EXPECT_EQ(zelt::recordings::ready_cipher(), nullptr);

  auto first = local_audio::LocalAudio::create(tmp / "first");
  auto second = local_audio::LocalAudio::create(tmp / "second");
  // Several threads race to set it; exactly one store wins and stays.
  std::vector<std::thread> setters;
  for (int i = 0; i < 4; ++i) setters.emplace_back([&] { zelt::recordings::set_cipher(first); });
  for (auto& t : setters) t.join();
  zelt::recordings::set_cipher(second);
  EXPECT_EQ(zelt::recordings::cipher(), first);

  // Set but without its key: the gate stays closed.
  EXPECT_EQ(zelt::recordings::ready_cipher(), nullptr);
  ASSERT_TRUE(second->prepare());
  EXPECT_EQ(zelt::recordings::ready_cipher(), nullptr);
  ASSERT_TRUE(first->prepare());
  EXPECT_EQ(zelt::recordings::ready_cipher(), first);
}

}  // namespace
