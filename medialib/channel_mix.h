// Channel remix by speaker masks: the gain matrix from one channel layout to
// another.
//
// - A layout is a speaker mask with one bit per channel, in bit order. A mask
//   of 0, or one whose bit count is not the channel count, is replaced by the
//   usual layout for that channel count (ImpliedChannelMask), so channels
//   then match by their order.
// - Each input speaker goes to the same speaker of the output when the
//   output has it. Otherwise it is folded: side and back surrounds to each
//   other at full level, else to the front of their side at -3 dB; the back
//   centre to both back or both side or both front speakers at -3 dB; the
//   front centre to front left and right at -3 dB; front left and right to the
//   centre at half level each (a mono output gets (L + R) / 2); the
//   left/right of centre speakers to front left/right; top speakers to the
//   speaker below them at -3 dB. The low-frequency channel is dropped unless
//   the output has one. A speaker with no way to the output is dropped.
// - A single input channel (mono) goes at full level to the output's centre,
//   or, without a centre, to front left and right both; so mono to stereo to
//   mono is exact.
// - No clipping: when some output channel's gains add up (in absolute value)
//   to more than 1, the whole matrix is scaled down so the largest sum is 1.
//   5.1 to stereo is then L' = (L + 0.707 C + 0.707 Ls) / 2.414, and likewise
//   for 7.1 with both surround pairs. Scaled, not limited: the mix stays linear.
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavel::media {

inline constexpr size_t kMaxMixChannels = 8;

// The speakers a stream of `channels` channels is taken to feed when its
// record names none (or names another count): the usual layout for the
// count, mono on the centre; 0 for counts outside 1..8. The control's own
// default for the format it plays is another rule (DefaultOutputChannelMask).
uint32_t ImpliedChannelMask(size_t channels) noexcept;
// The mask that describes `channels` channels: `mask` if it names exactly that many speakers, else the default.
uint32_t EffectiveChannelMask(uint32_t mask, size_t channels) noexcept;

struct MixMatrix {
    size_t inChannels = 0;
    size_t outChannels = 0;
    float gain[kMaxMixChannels][kMaxMixChannels] = {};  // gain[out][in]
    bool identity = false;
};

// Channels 1..kMaxMixChannels each.
MixMatrix BuildMixMatrix(uint32_t inMask, size_t inChannels, uint32_t outMask, size_t outChannels) noexcept;

}  // namespace tavel::media
