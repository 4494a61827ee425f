// Writes the TorchScript beat and client models the tests and the demo run, into the
// folder given as the only argument. The models are scripted here from
// source, so no trained weights are downloaded and no binary is committed.
//
// Every model takes [batch, 1, frames, 128] log-mel frames and, unless its
// purpose is to break that contract, returns (beat, downbeat) with one value
// per input frame: [batch, frames], or four fewer where a model reads two
// frames of context on each side.
#include <torch/script.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct ModelSource {
  std::string file;
  std::string forward;
};

// Onset-driven, with the context of a convolutional beat model: it reads two
// frames either side of each output frame, so its output is four frames
// shorter than its input and output j stands for input frame j + 2. The
// frame energy (summed log-mel), scaled to the item's loudest frame, drives
// the logits: every loud frame is a beat, only the loudest (accented) ones
// downbeats, held over five frames
// as a trained model's would spread. Saved under "_fold_" names, so the pipeline applies the sigmoid.
const char* const kOnsetForward = R"(
def forward(self, x):
    energy = x.sum(3).squeeze(1)
    peak = energy.max(1, keepdim=True)[0] + 1e-6
    strength = (energy / peak)[:, 2:-2]
    beat = strength * strength * 14.0 - 7.0
    accent = torch.max_pool1d(strength.pow(8).unsqueeze(1), 5, 1, 2).squeeze(1)
    downbeat = accent * 40.0 - 34.0
    return (beat, downbeat)
)";

std::string constantForward(double beat, double downbeat) {
  return "def forward(self, x):\n"
         "    frames = torch.zeros_like(x.select(3, 0).squeeze(1))\n"
         "    return (frames + " + std::to_string(beat) + ", frames + " + std::to_string(downbeat) + ")\n";
}

std::vector<ModelSource> models() {
  return {
      {"beat_fold_0.pt", kOnsetForward},
      {"beat_fold_1.pt", kOnsetForward},
      {"beat_fold_2.pt", kOnsetForward},
      {"beat_fold_3.pt", kOnsetForward},
      {"beat_fold_4.pt", kOnsetForward},
      // Raw outputs (no "_fold_" in the name): the averaging is seen as is.
      {"const_0.pt", constantForward(0.2, 0.1)},
      {"const_1.pt", constantForward(0.6, 0.3)},
      {"const_2.pt", constantForward(1.0, 0.5)},
      // Each value is the index of its frame inside the input the model saw.
      {"frame_index_0.pt", R"(
def forward(self, x):
    index = torch.ones_like(x.select(3, 0).squeeze(1)).cumsum(1) - 1.0
    return (index, index * 2.0)
)"},
      // Output j is band 0 of input frame j + 2: shows which input frames each
      // output frame of a chunk was computed from.
      {"context_0.pt", R"(
def forward(self, x):
    frames = x.select(3, 0).squeeze(1)[:, 2:-2]
    return (frames, frames + 0.5)
)"},
      // One frame fewer than its input: a fold that breaks the length contract.
      {"const_short_1.pt", R"(
def forward(self, x):
    frames = torch.zeros_like(x.select(3, 0).squeeze(1))
    return (frames[:, 1:] + 0.5, frames[:, 1:] + 0.5)
)"},
      {"single_tensor_0.pt", R"(
def forward(self, x):
    return x.select(3, 0).squeeze(1)
)"},
      {"nan_0.pt", R"(
def forward(self, x):
    frames = torch.zeros_like(x.select(3, 0).squeeze(1))
    return (frames + float('nan'), frames + float('nan'))
)"},
      // Needs a multiple of 100 frames, so the 104-frame trial run fails.
      {"needs_100_0.pt", R"(
def forward(self, x):
    blocks = x.reshape(x.size(0), -1, 100, 128)
    frames = blocks.sum(3).reshape(x.size(0), -1)
    return (frames, frames)
)"},
      // Client models of the phrase analysis: (S, 64, 64) dB-mel in.
      // Row i, column j is i * 1000 + j + 0.25, whatever the input: shows the
      // layout of the embeddings on the wire.
      {"phrase_index.pt", R"(
def forward(self, x):
    rows = torch.ones_like(x[:, 0, 0:1]).cumsum(0) - 1.0
    band = x[0:1, 0, :]
    cols = torch.ones_like(torch.cat([band, band], 1)).cumsum(1) - 1.0
    return rows * 1000.0 + cols + 0.25
)"},
      // Each band's mean over the window's 64 frames: shows the features.
      {"phrase_band_mean.pt", R"(
def forward(self, x):
    return x.mean(2)
)"},
      {"phrase_tuple.pt", R"(
def forward(self, x):
    return (x.mean(2), x.mean(2))
)"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_test_models <output folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    std::filesystem::create_directories(folder);
    for (const ModelSource& model : models()) {
      torch::jit::Module module("PulsewrightTestModel");
      module.define(model.forward);
      module.save((folder / model.file).string());
    }
  } catch (const std::exception& error) {
    std::cerr << "make_test_models: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
