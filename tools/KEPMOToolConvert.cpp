// convert: imports a document and writes its motion (or one animation clip's) again with the
// writer (with --character, also its skins).
#include "KEPMOTool.h"

namespace kepmo_tool {

// Works in stages: parse the input, choose the motion, check the frame count and rate, write, then
// report on standard error. A stage that fails returns at once, so the writer is created only
// after every check on the input has passed. An unknown --clip gives kExitUsage; the other
// failures give kExitFailed. The host is declared first and so destroyed last, which keeps the
// parser's motion and skins alive while the writer uses them.
int RunConvert(const ConvertOptions& options) {
  ToolHost host;
  KEPMOColladaParser& parser = host.Parser();
  ApplyImportOptions(options.import, parser);
  // The path also serves as the file id, so the later lookups of motion and skins must pass the
  // same string.
  const ParseCapture capture = ParseCaptured(parser, options.in, options.in);
  // The module's console lines go where they would have gone without the capture.
  for (const std::string& line : capture.console) std::fprintf(stdout, "%s\n", line.c_str());
  // Standard output may be buffered; flushing puts the module's lines ahead of the messages below.
  std::fflush(stdout);

  const char* in = options.in.c_str();
  if (capture.result != 0) {
    if (capture.hasXmlError) {
      std::fprintf(stderr, "kepmo-collada: %s could not be loaded: %s; nothing was written\n", in,
                   capture.xmlError.c_str());
    } else {
      const std::string hint = SectionHint(capture.failureLines);
      std::fprintf(stderr, "kepmo-collada: %s did not parse%s%s; nothing was written\n", in,
                   hint.empty() ? "" : ", ", hint.c_str());
    }
    PrintFailureChain(stderr, capture, "  ");
    return kExitFailed;
  }
  MotionChoice choice;
  std::string problem;
  if (!ChooseMotion(parser, options.in, options.in, options.import, choice, problem)) {
    std::fprintf(stderr, "kepmo-collada: %s; nothing was written\n", problem.c_str());
    return kExitUsage;
  }
  KEPMOBasicMotion* motion = choice.motion;
  // ChooseMotion can succeed and still leave the motion null, so both pointers are tested before
  // the calls below use them.
  if (!motion || !motion->GetSkeletonDescription()) {
    std::fprintf(stderr, "kepmo-collada: %s holds no joint hierarchy, so there is no motion to write\n", in);
    return kExitFailed;
  }
  const int available = motion->GetNbFrames();
  // For a motion of 120 frames, --frames 50 passes the check below and --frames 121 is refused.
  const int frames = options.hasFrames ? options.frames : available;
  // Writing more frames than the motion holds would repeat its last posture under keys the
  // document does not have; the user is told instead.
  if (frames > available) {
    std::fprintf(stderr, "kepmo-collada: %s has %d frame%s; cannot write %d\n", in, available,
                 available == 1 ? "" : "s", frames);
    return kExitFailed;
  }
  float fps = 30.0f;
  if (options.hasFps) {
    // --fps wins over the motion's own rate, and 30 remains when neither is given; -1 marks an
    // unknown rate.
    fps = options.fps;
  } else if (choice.frameRate != -1.0f) {
    fps = choice.frameRate;
  }
  const int joints = motion->GetSkeletonDescription()->GetNbJoints();

  // Created through the host's allocator, so it is released with RemoveInstance and the same
  // allocator, not with a plain delete.
  KEPMOColladaWriter* writer = new (host.allocator) KEPMOColladaWriter(host.factory, host.allocator);
  writer->SetInterchangeProfile(options.interchange ? 1 : 0);
  // The document's skins (its container is the parser's, alive until the host goes).
  if (options.character)
    writer->SetSkins(parser.GetSkinFromFileId(KEPUnicodeString(options.in.data(), options.in.size())));
  const unsigned char written = writer->Write(options.out.c_str(), *motion, frames, fps, options.scene.c_str());
  // The counts are copied out while the writer still exists. It is then removed before the result
  // is tested, so a failed write leaves nothing behind either.
  const KEPMOColladaWriter::CharacterCounts counts = writer->GetCharacterCounts();
  KEPMOColladaWriter::RemoveInstance(host.allocator, writer);
  std::fflush(stdout);
  if (!written) {
    std::fprintf(stderr, "kepmo-collada: could not write %s\n", options.out.c_str());
    return kExitFailed;
  }
  if (!options.character) {
    std::fprintf(stderr, "kepmo-collada: wrote %d joint%s, %d frame%s at %.9g fps to %s\n", joints,
                 joints == 1 ? "" : "s", frames, frames == 1 ? "" : "s", static_cast<double>(fps),
                 options.out.c_str());
    return kExitOk;
  }
  // Finding no mesh is still a success, since the motion has been written.
  if (counts.geometries == 0) {
    std::fprintf(stderr, "kepmo-collada: wrote %d joint%s, %d frame%s at %.9g fps and no skins (%s has no mesh) to %s\n",
                 joints, joints == 1 ? "" : "s", frames, frames == 1 ? "" : "s", static_cast<double>(fps), in,
                 options.out.c_str());
    return kExitOk;
  }
  // Gives "1 triangle" or "2 triangles". The returned strings are temporaries that last until the
  // fprintf call below ends, so their c_str() pointers must not be kept.
  auto plural = [](long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::fprintf(stderr, "kepmo-collada: wrote %d joint%s, %d frame%s at %.9g fps, %s (%s), %s and %s to %s\n", joints,
               joints == 1 ? "" : "s", frames, frames == 1 ? "" : "s", static_cast<double>(fps),
               plural(counts.geometries, "skin", "skins").c_str(),
               plural(counts.controllers, "with weights", "with weights").c_str(),
               plural(counts.triangles, "triangle", "triangles").c_str(),
               plural(counts.weightedPositions, "weighted vertex", "weighted vertices").c_str(), options.out.c_str());
  return kExitOk;
}

}  // namespace kepmo_tool
