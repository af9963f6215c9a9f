/* A host that uses the library the way a long-running program would: load,
 * speak, fail in every way a host can make a call fail, unload, load again,
 * speak, unload; then the same with a model handle and voices, four threads
 * speaking on one model at once. It uses only the public header. The sanitizer build runs it
 * under LeakSanitizer, which fails the process if anything the library
 * allocated is left unreachable.
 *
 * usage: leak_host [WORK_DIR]   (default: a fresh directory under /tmp) */
#include "vclone.h"

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts every CHECK that did not hold; main turns a nonzero count into exit status 1 after all
   steps have run. */
static int failures = 0;

/* Records a failure and carries on, so one run reports every broken expectation together with the
   library's last error message. The do-while(0) wrapper lets a CHECK stand as a single statement. */
#define CHECK(condition, what)                                                                   \
  do {                                                                                           \
    if (!(condition)) {                                                                          \
      const char *error = vclone_get_last_error();                                               \
      fprintf(stderr, "leak_host: FAILED: %s (last error: %s)\n", what, error ? error : "none"); \
      failures++;                                                                                \
    }                                                                                            \
  } while (0)

/* Writes v as two bytes, low byte first, the order WAV headers use: 0x1234 becomes 34 12. */
static void put_u16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

/* Writes v as four little-endian bytes through two halves: 44100 (0xAC44) becomes 44 AC 00 00. */
static void put_u32(unsigned char *p, uint32_t v) {
  put_u16(p, v & 0xffff);
  put_u16(p + 2, v >> 16);
}

/* One second of a 150 Hz tone with two overtones, mono 16-bit at 22050 Hz. */
static int write_reference(const char *path) {
  /* The rate and frame count are equal, so the file holds exactly one second of audio. */
  enum { kRate = 22050, kFrames = 22050 };
  unsigned char header[44];
  FILE *f = fopen(path, "wb");
  if (!f) return -1;
  memcpy(header, "RIFF", 4);
  /* The RIFF size counts everything after its own eight bytes: 36 header bytes plus 2 * 22050 data
     bytes, so 44136. */
  put_u32(header + 4, 36 + 2 * kFrames);
  memcpy(header + 8, "WAVEfmt ", 8);
  /* A 16-byte fmt body, format 1 (integer PCM) and one channel. */
  put_u32(header + 16, 16);
  put_u16(header + 20, 1);
  put_u16(header + 22, 1);
  put_u32(header + 24, kRate);
  /* Byte rate and block align follow from mono 16-bit samples: 2 bytes per frame, so 44100 bytes
     per second. */
  put_u32(header + 28, 2 * kRate);
  put_u16(header + 32, 2);
  put_u16(header + 34, 16);
  memcpy(header + 36, "data", 4);
  put_u32(header + 40, 2 * kFrames);
  fwrite(header, 1, sizeof header, f);
  for (int i = 0; i < kFrames; i++) {
    double t = (double)i / kRate, value = 0;
    /* Harmonics at 150, 300 and 450 Hz with amplitudes 1/3, 1/6 and 1/9 sum to at most about 0.61,
       so value * 32767 stays inside the 16-bit range. */
    for (int h = 1; h <= 3; h++) value += sin(2 * M_PI * 150.0 * h * t) / (3.0 * h);
    unsigned char sample[2];
    /* The cast through int16_t and then uint16_t keeps negative samples as their two's-complement
       bit pattern before the bytes are split. */
    put_u16(sample, (unsigned)(uint16_t)(int16_t)(value * 32767));
    fwrite(sample, 1, 2, f);
  }
  /* The close result is checked as well, since buffered writes can first fail when the stream is
     flushed. */
  return fclose(f) == 0 ? 0 : -1;
}

/* One successful synthesis through the global interface at speed 60. The buffer is freed at once,
   so anything LeakSanitizer reports comes from the library itself. */
static void speak(const char *reference, const char *what) {
  int n = 0;
  float *samples = vclone_tts("A short test sentence.", reference, "en", &n, 60.0f);
  CHECK(samples != NULL && n > 0, what);
  free(samples);
}

/* Calls that fail while a model is loaded. Each must leave nothing behind. */
static void failing_calls(const char *dir, const char *model, const char *vocab,
                          const char *reference) {
  /* 4200 bytes hold the 4096-byte work directory plus the longest suffix appended here. */
  char missing[4200], bad_out[4200];
  snprintf(missing, sizeof missing, "%s/missing.wav", dir);
  snprintf(bad_out, sizeof bad_out, "%s/no/such/dir/out.wav", dir);
  int n = 0;

  /* Each call below must fail while a model is loaded. The final speak call in main then shows
     that none of them broke the loaded engine. */
  CHECK(vclone_tts("Hi.", missing, "en", &n, 60.0f) == NULL, "missing reference fails");
  CHECK(vclone_tts("Hi.", dir, "en", &n, 60.0f) == NULL, "directory as reference fails");
  CHECK(vclone_tts("Hi.", model, "en", &n, 60.0f) == NULL, "archive as reference fails");
  CHECK(vclone_tts("Hi.", reference, "en", &n, 0.0f) == NULL, "zero speed fails");
  CHECK(vclone_tts("Hi.", reference, "en", &n, -1.0f) == NULL, "negative speed fails");
  CHECK(vclone_tts("Hi.", reference, "en", &n, NAN) == NULL, "NaN speed fails");
  /* A speed of 1000 is expected to fail; the check's own message says it leaves a budget of one
     code. */
  CHECK(vclone_tts("Hi.", reference, "en", &n, 1000.0f) == NULL, "a one-code budget fails");
  CHECK(vclone_tts(NULL, reference, "en", &n, 60.0f) == NULL, "null text fails");
  CHECK(vclone_tts("Hi.", NULL, "en", &n, 60.0f) == NULL, "null reference fails");
  CHECK(vclone_tts("Hi.", reference, NULL, &n, 60.0f) == NULL, "null language fails");
  CHECK(vclone_tts("Hi.", reference, "en", NULL, 60.0f) == NULL, "null count fails");
  CHECK(vclone_tts_to_file("Hi.", reference, "en", bad_out, 60.0f) == -1,
        "unwritable output fails");
  CHECK(vclone_tts_to_file("Hi.", reference, "en", NULL, 60.0f) == -1, "null output fails");
  /* A second global load on top of a loaded model must be refused rather than replace it. */
  CHECK(vclone_load(model, vocab) == -1, "second load fails");
  CHECK(vclone_load(reference, vocab) == -1, "bad archive while loaded fails");

  /* The archive reader works beside a loaded model: it must open the model file, find at least one
     entry and close again. */
  void *manifest = manifest_open(model);
  CHECK(manifest != NULL && manifest_count(manifest) > 0, "manifest opens beside the model");
  manifest_close(manifest);
  CHECK(manifest_open(reference) == NULL, "a WAV file is no archive");
  CHECK(manifest_open(missing) == NULL, "a missing archive does not open");
  CHECK(manifest_open(NULL) == NULL, "a null archive path does not open");
}

/* Loads that fail with nothing loaded: each builds part of a record first. */
static void failing_loads(const char *dir, const char *model, const char *vocab,
                          const char *reference) {
  /* One path without an extension serves as both a missing archive and a missing vocabulary. */
  char missing[4200];
  snprintf(missing, sizeof missing, "%s/missing", dir);
  CHECK(vclone_load(model, missing) == -1, "missing vocabulary fails");
  CHECK(vclone_load(missing, vocab) == -1, "missing archive fails");
  CHECK(vclone_load(reference, vocab) == -1, "a WAV file as archive fails");
  CHECK(vclone_load(model, reference) == -1, "a WAV file as vocabulary fails");
  CHECK(vclone_load(NULL, vocab) == -1, "null archive path fails");
}

/* One thread's arguments. samples is written by its thread and read only after every thread has
   been joined. */
struct SpeakJob {
  vclone_model *model;
  const vclone_voice *voice;
  int32_t samples;
};

static void *speak_on_handle(void *argument) {
  struct SpeakJob *job = argument;
  /* A budget of 8 codes keeps each synthesis short. Every thread uses seed 3, so all four are
     expected to give the same sample count. */
  vclone_options options = vclone_default_options();
  options.max_codes = 8;
  options.seed = 3;
  float *audio =
      vclone_speak(job->model, "Four at once.", "en", job->voice, &options, &job->samples);
  vclone_free(audio);
  return NULL;
}

/* Counts its calls through user_data and returns 1 on the first chunk. The check below expects the
   stream to end with result 1 after exactly one call. */
static int stop_at_once(const float *samples, int n, void *user_data) {
  (void)samples;
  (void)n;
  ++*(int *)user_data;
  return 1;
}

/* The handle interface: voices made, saved, loaded and refused; four threads
 * speaking on one model at once (the model serialises them); a stream that
 * its callback stops; options out of range. */
static void handle_calls(const char *dir, const char *model_path, const char *vocab,
                         const char *reference) {
  char voice_path[4200], missing[4200];
  snprintf(voice_path, sizeof voice_path, "%s/voice.vcv", dir);
  snprintf(missing, sizeof missing, "%s/missing.vcv", dir);
  /* Every later step needs this model, so a failed load ends the function here. */
  vclone_model *model = vclone_model_load(model_path, vocab, NULL);
  CHECK(model != NULL, "handle load");
  if (!model) return;
  vclone_voice *made = vclone_voice_from_wav(model, reference);
  CHECK(made != NULL, "voice from a reference");
  /* The voice is saved and read back into a separate handle. The original is freed before any
     speaking, so the threads use only the loaded copy. */
  CHECK(vclone_voice_save(made, voice_path) == 0, "voice saved");
  vclone_voice *voice = vclone_voice_load(voice_path);
  CHECK(voice != NULL, "voice loaded");
  vclone_voice_free(made);
  CHECK(vclone_voice_load(missing) == NULL, "missing voice file refused");
  /* The model's weight archive must not pass as a voice file. */
  CHECK(vclone_voice_load(model_path) == NULL, "weight archive refused as a voice");
  CHECK(vclone_voice_from_wav(model, missing) == NULL, "missing reference refused");

  pthread_t threads[4];
  struct SpeakJob jobs[4];
  for (int i = 0; i < 4; i++) {
    /* Each thread gets its own job, so no two threads write the same samples field. */
    jobs[i] = (struct SpeakJob){model, voice, 0};
    pthread_create(&threads[i], NULL, speak_on_handle, &jobs[i]);
  }
  /* All threads are joined before any count is read. */
  for (int i = 0; i < 4; i++) pthread_join(threads[i], NULL);
  /* Every count must be positive and equal to the first thread's count. */
  for (int i = 0; i < 4; i++)
    CHECK(jobs[i].samples > 0 && jobs[i].samples == jobs[0].samples,
          "four threads speak the same seeded result");

  vclone_options options = vclone_default_options();
  options.max_codes = 30;
  int calls = 0;
  /* max_codes 30 gives the stream more than one chunk it could deliver, so a single callback call
     shows the stream honoured the stop. */
  CHECK(vclone_speak_stream(model, "Stop me.", "en", voice, &options, stop_at_once, &calls) == 1 &&
            calls == 1,
        "a stream stopped by its callback");
  /* The same options, now with a top_p above 1, must be refused. */
  options.top_p = 2.0f;
  int32_t n = 0;
  CHECK(vclone_speak(model, "Hi.", "en", voice, &options, &n) == NULL, "out-of-range option");
  /* Default options (NULL) with a language code the vocabulary lacks. */
  CHECK(vclone_speak(model, "Hi.", "xx", voice, NULL, &n) == NULL, "unknown language");
  char *languages = vclone_vocab_languages(vocab);
  /* The returned list is expected to begin with "en" and is released with vclone_free. */
  CHECK(languages != NULL && strncmp(languages, "en", 2) == 0, "vocabulary languages");
  vclone_free(languages);
  /* The voice is freed before the model it was made with. */
  vclone_voice_free(voice);
  vclone_model_free(model);
}

int main(int argc, char **argv) {
  /* ctest passes the source tree, whose tool makes the model. */
  const char *source_dir = getenv("VCLONE_SOURCE_DIR");
  /* The model is made by a Python tool inside the source tree, so nothing can run without that
     path. */
  if (!source_dir || !*source_dir) {
    fprintf(stderr, "leak_host: VCLONE_SOURCE_DIR is not set: run it with ctest, or set it to the source tree\n");
    return 1;
  }
  char dir[4096];
  /* Only a directory this program made itself is removed at the end; a directory given as an
     argument is left in place. */
  int made_dir = argc < 2;
  if (argc >= 2) {
    snprintf(dir, sizeof dir, "%s", argv[1]);
  } else {
    /* mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
       string literal. */
    char pattern[] = "/tmp/vclone-leak-XXXXXX";
    if (!mkdtemp(pattern)) {
      perror("leak_host: mkdtemp");
      return 1;
    }
    snprintf(dir, sizeof dir, "%s", pattern);
  }
  char command[8192], model[4200], vocab[4200], reference[4200];
  snprintf(model, sizeof model, "%s/model.pt", dir);
  snprintf(vocab, sizeof vocab, "%s/vocab.json", dir);
  snprintf(reference, sizeof reference, "%s/voice.wav", dir);
  /* The tool is run with --tiny into the work directory, where the model.pt and vocab.json paths
     built above are expected. */
  snprintf(command, sizeof command,
           "/usr/bin/python3 '%s/tools/make_random_model.py' '%s' --tiny > /dev/null", source_dir,
           dir);
  /* The || stops at a failed tool run, so the reference is only written once the model has been
     made. */
  if (system(command) != 0 || write_reference(reference) != 0) {
    fprintf(stderr, "leak_host: could not make the model or the reference in %s\n", dir);
    return 1;
  }

  /* First cycle: load, speak, run every failing call, then speak again to show the engine is still
     usable. */
  CHECK(vclone_load(model, vocab) == 0, "first load");
  speak(reference, "first synthesis");
  failing_calls(dir, model, vocab, reference);
  speak(reference, "synthesis after the failures");
  /* A second unload on an empty engine must do nothing harmful. */
  vclone_unload();
  vclone_unload();

  int n = 0;
  /* With nothing loaded, synthesis must fail before it reads any argument. */
  CHECK(vclone_tts("Hi.", reference, "en", &n, 60.0f) == NULL, "synthesis after unload fails");
  /* The failing loads run while nothing is loaded, so their partly built state has nothing else to
     attach to. */
  failing_loads(dir, model, vocab, reference);

  /* A reload after all those failures must work as well as the first load did. */
  CHECK(vclone_load(model, vocab) == 0, "second load");
  speak(reference, "synthesis after reloading");
  vclone_unload();

  /* The handle interface runs only after the global model has been unloaded, so the two never hold
     a model at the same time. */
  handle_calls(dir, model, vocab, reference);

  if (made_dir) {
    /* The shell command removes the temporary directory with everything the tool and the tests
       wrote into it. */
    snprintf(command, sizeof command, "rm -rf '%s'", dir);
    if (system(command) != 0) fprintf(stderr, "leak_host: could not remove %s\n", dir);
  }
  printf("leak_host: %s\n", failures ? "FAILED" : "ok");
  /* Exit status 1 if any CHECK failed; LeakSanitizer adds its own failure when memory leaks. */
  return failures ? 1 : 0;
}
