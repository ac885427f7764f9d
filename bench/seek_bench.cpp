// A seek far into an MPEG program stream whose packets and times repeat (a clip joined to itself,
// as looped videos are made), ours beside `ffmpeg -ss`.
//
//   seek_bench [--file F.vob] [--at FRACTION]     (default: made once, 0.9 of the way in)
//
// Ours: the shared FFmpeg reader, opened once (its index is built then, as when the file opens in
// the player); each round a second reader over that index (Reader::Share, nothing read to make it)
// reads the picture at the place and one second of sound from there: a seek of a play. FFmpeg's:
// `ffmpeg -ss T -i F -frames:v 1 -f null -` (its own open, seek and first picture). Rounds
// alternate, and the medians are compared (interleaved_pairs.h).
//
// The movie is made on first run into $TAVELO_BENCH_CACHE (else $XDG_CACHE_HOME/tavelo-bench, else
// ~/.cache/tavelo-bench): 60 s of 720x576 MPEG-2 at 8 Mbit/s with MP2 sound, joined 16 times
// (about 1 GB, 24,000 pictures).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_cache.h"
#include "bench/interleaved_pairs.h"
#include "ffreader/ff_reader.h"

namespace {

using namespace tavelo;

bool Run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::string MakeJoined() {
  const std::string folder = bench::CacheFolder();
  const std::string joined = folder + "/looped-16x60s.vob";
  if (bench::FileMade(joined)) return joined;
  const std::string clip = folder + "/clip-60s.vob";
  std::printf("making %s\n", joined.c_str());
  if (!Run("mkdir -p '" + folder + "'") ||
      !Run("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i "
           "sine=frequency=440:sample_rate=48000 -t 60 -c:v mpeg2video -b:v 8M -c:a mp2 -b:a 192k -f vob '" +
           clip + "'"))
    return "";
  std::string cat = "cat";
  for (int i = 0; i < 16; ++i) cat += " '" + clip + "'";
  if (!Run(cat + " > '" + joined + ".part' && mv '" + joined + ".part' '" + joined + "'")) return "";
  std::remove(clip.c_str());
  return joined;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  double at = 0.9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) file = argv[++i];
    else if (std::strcmp(argv[i], "--at") == 0 && i + 1 < argc) at = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: seek_bench [--file F.vob] [--at FRACTION]\n");
      return 2;
    }
  }
  if (file.empty()) file = MakeJoined();
  if (file.empty()) {
    std::fprintf(stderr, "seek_bench: cannot make the movie (is ffmpeg installed?)\n");
    return 1;
  }
  std::string error;
  auto reader = ffreader::Reader::Open(file, ffreader::OpenOptions{}, &error);
  if (reader == nullptr) {
    std::fprintf(stderr, "seek_bench: %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  const auto& v = reader->Video();
  const int64_t frame = static_cast<int64_t>(static_cast<double>(v.FrameCount) * at);
  const double seconds = static_cast<double>(frame) / v.FrameRate;
  const int64_t sample = reader->HasAudio() ? static_cast<int64_t>(seconds * reader->Audio().SampleRate) : -1;
  std::printf("%s: %lld pictures; the seek goes to picture %lld (%.2f s)\n", file.c_str(),
              static_cast<long long>(v.FrameCount), static_cast<long long>(frame), seconds);

  std::vector<uint8_t> picture(static_cast<size_t>(v.Width) * v.Height * 3);
  std::vector<int16_t> sound(reader->HasAudio() ? static_cast<size_t>(reader->Audio().SampleRate) * reader->Audio().Channels : 0);
  int64_t passed = 0;
  const auto ours = [&] {
    auto r = reader->Share();
    if (r == nullptr || !r->ReadFrame(frame, picture.data(), v.Width * 3)) return false;
    if (sample >= 0 && r->ReadAudio(sample, sound.data(), reader->Audio().SampleRate) <= 0) return false;
    passed = r->PacketsPassed();
    return true;
  };
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.3f", seconds);
  const std::string cmd = std::string("ffmpeg -v error -nostdin -ss ") + ss + " -i '" + file + "' -frames:v 1 -f null -";
  const auto theirs = [&] { return Run(cmd); };
  bench::PrintHeader("Seek in a looped MPEG program stream");
  bench::PrintRow(bench::TimePairs("picture + 1 s of sound", ours, theirs, 7, 2.0, 41));
  std::printf("packets read to find the picture and the sound: %lld\n", static_cast<long long>(passed));
  return 0;
}
