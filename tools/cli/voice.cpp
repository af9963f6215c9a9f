/*
 * Runs the `voice` subcommand, which turns a reference recording, or a weighted mix of existing
 * voice files, into one saved voice file. run_voice checks the arguments and the model's
 * vocabulary before loading the model. It then builds the voice with the same helpers `say` uses
 * and saves it with vclone_voice_save.
 */
#include "cli/cli.h"


namespace cli {

void add_voice_options(CLI::App &voice, VoiceArgs &args) {
  add_model_options(voice, args.model);
  auto *ref = voice.add_option("--ref", args.ref_path, "reference recording (WAV)");
  auto *mix = voice.add_option("--voice", args.voices,
                               "voice file to mix, FILE or FILE:WEIGHT (a missing weight "
                               "is 1); repeat it for each voice");
  // Each --voice takes exactly one file, so each repeat adds one voice to the mix.
  mix->allow_extra_args(false);
  // A recording and a mix cannot be combined, and run_voice requires one of them.
  ref->excludes(mix);
  voice.add_option("--out", args.out_path, "voice file to write")->required();
}


int run_voice(const VoiceArgs &args) {
  // The load options are checked first, so a bad model flag fails before any file checks.
  const vclone_load_options load_options = checked_load_options(args.model);
  if (args.ref_path.empty() && args.voices.empty())
    fail_usage("give --ref WAV, or --voice FILE[:WEIGHT] for each voice to mix");
  if (!args.ref_path.empty()) require_readable("--ref", args.ref_path);
  const std::vector<WeightedVoice> given = checked_voices(args.voices);
  require_writable_folder("--out", args.out_path);
  vocabulary_languages(vocabulary_of(args.model));  // a broken vocabulary fails before the load

  VoiceFiles files;
  ModelHandle model;
  if (const int failed = read_voices_and_load(args.model, load_options, given, files, model))
    return failed;
  VoiceHandle voice;
  const std::string voice_failure = make_voice(model.model, args.ref_path, files, voice);
  if (!voice_failure.empty()) return report_failure(voice_failure.c_str());
  if (vclone_voice_save(voice.voice, args.out_path.c_str()) != 0)
    return report_failure(("cannot save the voice to " + args.out_path).c_str());
  // An empty list means the voice came from --ref, so the note names the recording; otherwise it
  // counts the mixed files.
  if (given.empty())
    say_note("wrote the voice of %s to %s", args.ref_path.c_str(), args.out_path.c_str());
  else
    say_note("wrote the mix of %zu voices to %s", given.size(), args.out_path.c_str());
  return 0;
}

}  // namespace cli
