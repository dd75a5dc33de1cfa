#include "platform/media/audio_sink.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QIODevice>
#include <QMediaDevices>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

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

void NullAudioSink::Close(int, const std::atomic<bool>*) {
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

namespace {

// The thread every QAudioSink lives on: started by the first sink that opens, stopped (its
// loop quit, the thread joined) when the last holder lets go. Run hands a call to it and
// waits for it.
class AudioThread {
 public:
  static std::shared_ptr<AudioThread> Acquire() {
    static Slot slot;
    MutexLock lock(&slot.mu);
    std::shared_ptr<AudioThread> thread = slot.current.lock();
    if (thread == nullptr) {
      thread = std::make_shared<AudioThread>();
      slot.current = thread;
    }
    return thread;
  }

  AudioThread() {
    thread_.setObjectName(QStringLiteral("miravo audio"));
    context_->moveToThread(&thread_);
    thread_.start();
  }
  ~AudioThread() {
    thread_.quit();
    thread_.wait();
  }
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  // Never from the audio thread itself.
  void Run(const std::function<void()>& call) {
    QMetaObject::invokeMethod(context_.get(), call, Qt::BlockingQueuedConnection);
  }

 private:
  struct Slot {
    Mutex mu;
    std::weak_ptr<AudioThread> current GUARDED_BY(mu);
  };

  QThread thread_;
  std::unique_ptr<QObject> context_ = std::make_unique<QObject>();  // lives on thread_
};

}  // namespace

// QAudioSink in push mode: the device it hands out takes what fits into its buffer; the
// rest waits here (a few milliseconds at a time) while the sound server plays. Every call
// of Qt's sink runs on the audio thread.
class QtAudioSink final : public AudioSink {
 public:
  // Silence written after the last sound so that the server plays that sound out, ms.
  static constexpr int kTailSilenceMs = 300;

  ~QtAudioSink() override { Close(0, nullptr); }

  bool Open(int sample_rate, int channels) override {
    Close(0, nullptr);
    no_output_ = false;
    std::shared_ptr<AudioThread> audio = AudioThread::Acquire();
    bool opened = false;
    audio->Run([&] {
      // The first call opens Qt Multimedia's sound layer (the sound server connection).
      const QAudioDevice device = QMediaDevices::defaultAudioOutput();
      if (device.isNull()) {
        no_output_ = true;
        return;
      }
      QAudioFormat format;
      format.setSampleRate(sample_rate);
      format.setChannelCount(channels);
      format.setSampleFormat(QAudioFormat::Int16);
      if (!device.isFormatSupported(format)) return;
      auto sink = std::make_unique<QAudioSink>(device, format);
      sink->setBufferSize(sample_rate * channels * 2 / 2);  // 500 ms
      QIODevice* io = sink->start();
      if (io == nullptr) return;  // the sink goes here, on its thread
      sink_ = std::move(sink);
      io_ = io;
      opened = true;
    });
    if (!opened) return false;
    audio_ = std::move(audio);
    channels_ = channels;
    bytes_per_second_ = sample_rate * channels * 2;
    written_bytes_ = 0;
    return true;
  }

  void Write(const int16_t* samples, size_t frames, const std::atomic<bool>* abort) override {
    if (io_ == nullptr) return;
    const char* data = reinterpret_cast<const char*>(samples);
    qint64 left = static_cast<qint64>(frames * static_cast<size_t>(channels_) * 2);
    while (left > 0 && (abort == nullptr || !abort->load())) {
      qint64 n = -1;
      audio_->Run([&] { n = io_->write(data, left); });
      if (n < 0) return;
      data += n;
      left -= n;
      written_bytes_ += n;
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // device buffer full
    }
  }

  void SetPaused(bool paused) override {
    if (sink_ == nullptr) return;
    audio_->Run([&] {
      if (paused) {
        sink_->suspend();
      } else {
        sink_->resume();
      }
    });
  }

  void Close(int max_ms, const std::atomic<bool>* abort) override {
    if (sink_ == nullptr) return;
    const auto aborted = [abort] { return abort != nullptr && abort->load(); };
    // Let the queued sound play out before the stream goes. Stopping drops what the sound
    // server still holds, so a short silence follows the last sound, and the server's
    // count of what it played has to reach what was written. An abort (the program
    // ending) cuts the play-out: the stream stops at once with what it still holds.
    if (max_ms > 0 && !aborted()) {
      const std::vector<int16_t> silence(static_cast<size_t>(bytes_per_second_ / 2 * kTailSilenceMs / 1000));
      Write(silence.data(), silence.size() / static_cast<size_t>(channels_), abort);
    }
    const qint64 written_us = bytes_per_second_ > 0 ? written_bytes_ * 1000000 / bytes_per_second_ : 0;
    for (int waited = 0; waited < max_ms && !aborted(); waited += 10) {
      qint64 played_us = 0;
      audio_->Run([&] { played_us = sink_->processedUSecs(); });
      if (played_us >= written_us) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    audio_->Run([&] {
      sink_->stop();
      sink_.reset();
    });
    io_ = nullptr;
    audio_.reset();  // the last sink's close stops the audio thread
  }

  bool no_output() const override { return no_output_; }

 private:
  std::shared_ptr<AudioThread> audio_;  // while open
  std::unique_ptr<QAudioSink> sink_;    // made, used and destroyed on the audio thread
  QIODevice* io_ = nullptr;             // the sink's
  int channels_ = 0;
  int bytes_per_second_ = 0;
  qint64 written_bytes_ = 0;
  bool no_output_ = false;
};

std::unique_ptr<AudioSink> CreateQtAudioSink() { return std::make_unique<QtAudioSink>(); }

}  // namespace miravo::media
