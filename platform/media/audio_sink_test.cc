// Qt's sound output on a machine without a sound server (the test points PulseAudio at a
// socket that does not exist): making sinks touches no sound layer, the first Open does
// and fails as "no output", and the notification sounds say so once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QString>
#include <QtGlobal>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/media/audio_sink.h"
#include "platform/media/sound_clip_player.h"

namespace miravo::media {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::mutex qt_messages_mu;
std::vector<std::string> qt_messages;
void KeepQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  std::lock_guard<std::mutex> lock(qt_messages_mu);
  qt_messages.push_back(text.toStdString());
}
std::vector<std::string> QtMessages() {
  std::lock_guard<std::mutex> lock(qt_messages_mu);
  return qt_messages;
}

TEST(QtAudioSinkTest, TheSoundLayerOpensAtTheFirstSoundAndItsAbsenceIsSaidOnce) {
  // Before anything of Qt Multimedia runs in this process: no sound server to be found.
  ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/miravo-no-sound-server", 1), 0);
  const QtMessageHandler previous = qInstallMessageHandler(&KeepQtMessage);

  // As the player views make theirs at start: nothing is opened, nothing is said.
  std::vector<std::unique_ptr<AudioSink>> sinks;
  for (int i = 0; i < 2; ++i) sinks.push_back(CreateQtAudioSink());
  ASSERT_NE(sinks[0], nullptr);
  EXPECT_THAT(QtMessages(), IsEmpty());

  // A sound to play: no output.
  EXPECT_FALSE(sinks[0]->Open(44100, 2));
  EXPECT_TRUE(sinks[0]->no_output());

  std::vector<std::string> log;
  std::mutex log_mu;
  {
    SoundClipPlayer player([] { return CreateQtAudioSink(); }, [&](std::string_view line) {
      std::lock_guard<std::mutex> lock(log_mu);
      log.emplace_back(line);
    });
    for (const char* name : {"user.wav", "business.wav", "user.wav"}) {
      (void)player.PlayFile(std::string(MIRAVO_SOUND_DIR) + "/" + name);
      player.WaitIdle();
    }
  }
  EXPECT_THAT(log, ElementsAre(HasSubstr("no sound output")));
  qInstallMessageHandler(previous);
}

}  // namespace
}  // namespace miravo::media
