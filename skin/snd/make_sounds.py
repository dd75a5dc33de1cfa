#!/usr/bin/env python3
"""Makes the two notification sounds: short bell-like chimes, 22050 Hz mono 16-bit.

  user.wav      two rising notes (a contact came online)
  business.wav  three rising notes (a notice and every other toast)

Run in this folder; the output is committed beside it.
"""
import math
import struct
import wave

RATE = 22050


def chime(notes, note_ms, tail_ms, name):
    total = int(RATE * (len(notes) * note_ms + tail_ms) / 1000)
    out = [0.0] * total
    for i, freq in enumerate(notes):
        start = int(RATE * i * note_ms / 1000)
        for k in range(total - start):
            t = k / RATE
            envelope = math.exp(-t * 9.0) * min(1.0, k / (RATE * 0.004))  # 4 ms attack, bell decay
            tone = (math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(4 * math.pi * freq * t) +
                    0.1 * math.sin(6 * math.pi * freq * t))
            out[start + k] += 0.28 * envelope * tone
    scale = min(1.0, 0.7 / max(abs(x) for x in out))
    fade = int(RATE * 0.02)  # the last 20 ms fade to silence
    for k in range(fade):
        out[total - fade + k] *= 1 - k / fade
    with wave.open(name, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b''.join(struct.pack('<h', int(max(-1.0, min(1.0, x * scale)) * 32767)) for x in out))


chime([659.25, 880.0], 120, 260, 'user.wav')
chime([523.25, 659.25, 783.99], 100, 300, 'business.wav')
