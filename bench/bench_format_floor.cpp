// The floor under bench_writer: the numbers a 100-joint, 10,000-frame document holds (16 matrix
// values and one key time per joint and frame), formatted with std::to_chars (general, 16
// digits) into memory, with the separating blanks. No host layer, no file.
//   bench_format_floor
// Prints numbers, bytes, seconds and MB/s.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

const int kJoints = 100;
const int kFrames = 10000;
const float kFps = 30.0f;

// The same postures as bench_writer, as the 4x4 matrices the writer composes.
void Matrix(int j, int f, double m[16]) {
  const double ax = 1.0 + 0.1 * j, ay = 0.5 - 0.01 * j, az = 0.25 * (j % 7);
  const double n = std::sqrt(ax * ax + ay * ay + az * az);
  const double angle = 0.01 * f + 0.1 * j;
  const double s = std::sin(angle / 2) / n;
  const double w = std::cos(angle / 2), x = ax * s, y = ay * s, z = az * s;
  const double r[16] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), static_cast<double>(j),
                        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 0.5 * f,
                        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), -0.25 * j,
                        0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) m[i] = r[i];
}

}  // namespace

int main() {
  std::vector<double> values;
  values.reserve(static_cast<size_t>(kJoints) * kFrames * 17);
  for (int j = 0; j < kJoints; ++j) {
    for (int f = 0; f < kFrames; ++f) values.push_back(static_cast<double>(static_cast<float>(f) / kFps));
    for (int f = 0; f < kFrames; ++f) {
      double m[16];
      Matrix(j, f, m);
      values.insert(values.end(), m, m + 16);
    }
  }
  std::vector<char> out(values.size() * 25);
  const auto start = std::chrono::steady_clock::now();
  char* p = out.data();
  for (double v : values) {
    p = std::to_chars(p, p + 24, v, std::chars_format::general, 16).ptr;
    *p++ = ' ';
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long long bytes = p - out.data();
  std::printf("numbers %zu bytes %lld seconds %.3f MB/s %.1f\n", values.size(), bytes, seconds, static_cast<double>(bytes) / 1e6 / seconds);
  return out[static_cast<size_t>(bytes / 2)] == '\0' ? 1 : 0;
}
