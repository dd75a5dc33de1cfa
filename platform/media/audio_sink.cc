#include "platform/media/audio_sink.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>

#include <chrono>
#include <thread>

namespace miravo::media {

bool NullAudioSink::Open(int sample_rate, int channels) {
  MutexLock lock(&mu_);
  sample_rate_ = sample_rate;
  channels_ = channels;
  closed_ = false;
  return sample_rate > 0 && channels > 0;
}

void NullAudioSink::Write(const int16_t* samples, size_t frames, const std::atomic<bool>*) {
  MutexLock lock(&mu_);
  samples_.insert(samples_.end(), samples, samples + frames * static_cast<size_t>(channels_));
}

void NullAudioSink::Close(int) {
  MutexLock lock(&mu_);
  closed_ = true;
}

int NullAudioSink::sample_rate() const {
  MutexLock lock(&mu_);
  return sample_rate_;
}
int NullAudioSink::channels() const {
  MutexLock lock(&mu_);
  return channels_;
}
std::vector<int16_t> NullAudioSink::samples() const {
  MutexLock lock(&mu_);
  return samples_;
}
bool NullAudioSink::closed() const {
  MutexLock lock(&mu_);
  return closed_;
}

// QAudioSink in push mode: the device it hands out takes what fits into its buffer; the
// rest waits here (a few milliseconds at a time) while the sound server plays.
class QtAudioSink final : public AudioSink {
 public:
  // Silence written after the last sound so that the server plays that sound out, ms.
  static constexpr int kTailSilenceMs = 300;

  ~QtAudioSink() override { Close(0); }

  bool Open(int sample_rate, int channels) override {
    Close(0);
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) return false;
    QAudioFormat format;
    format.setSampleRate(sample_rate);
    format.setChannelCount(channels);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) return false;
    sink_ = std::make_unique<QAudioSink>(device, format);
    sink_->setBufferSize(sample_rate * channels * 2 / 2);  // 500 ms
    io_ = sink_->start();
    if (io_ == nullptr) {
      sink_.reset();
      return false;
    }
    bytes_per_second_ = sample_rate * channels * 2;
    written_bytes_ = 0;
    return true;
  }

  void Write(const int16_t* samples, size_t frames, const std::atomic<bool>* abort) override {
    if (io_ == nullptr) return;
    const char* data = reinterpret_cast<const char*>(samples);
    qint64 left = static_cast<qint64>(frames * static_cast<size_t>(sink_->format().channelCount()) * 2);
    while (left > 0 && (abort == nullptr || !abort->load())) {
      const qint64 n = io_->write(data, left);
      if (n < 0) return;
      data += n;
      left -= n;
      written_bytes_ += n;
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // device buffer full
    }
  }

  void SetPaused(bool paused) override {
    if (sink_ == nullptr) return;
    if (paused) {
      sink_->suspend();
    } else {
      sink_->resume();
    }
  }

  void Close(int max_ms) override {
    if (sink_ == nullptr) return;
    // Let the queued sound play out before the stream goes. Stopping drops what the sound
    // server still holds, so a short silence follows the last sound, and the server's
    // count of what it played has to reach what was written.
    if (max_ms > 0) {
      const int channels = sink_->format().channelCount();
      const std::vector<int16_t> silence(static_cast<size_t>(bytes_per_second_ / 2 * kTailSilenceMs / 1000));
      Write(silence.data(), silence.size() / static_cast<size_t>(channels), nullptr);
    }
    const qint64 written_us = bytes_per_second_ > 0 ? written_bytes_ * 1000000 / bytes_per_second_ : 0;
    for (int waited = 0; waited < max_ms && sink_->processedUSecs() < written_us; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    sink_->stop();
    sink_.reset();
    io_ = nullptr;
  }

 private:
  std::unique_ptr<QAudioSink> sink_;
  QIODevice* io_ = nullptr;
  int bytes_per_second_ = 0;
  qint64 written_bytes_ = 0;
};

std::unique_ptr<AudioSink> CreateQtAudioSink() {
  if (QMediaDevices::defaultAudioOutput().isNull()) return nullptr;
  return std::make_unique<QtAudioSink>();
}

}  // namespace miravo::media
