/*
 * Makes JPEG previews from video frames and fills in the ones a project lacks.
 * MakeMissingThumbnails works in three steps: the calling thread collects the jobs, worker threads
 * decode, encode and write the pictures, and after the join the calling thread enters the names in
 * the project. Workers write only to their own job's slot, so the project's entries need no lock.
 */
#include "command/AnalyseThumbnails.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <filesystem>
#include <thread>

#include "media/FFmpegHandles.h"
#include "motion/ThumbnailFrame.h"
#include "motion/VideoReader.h"
#include "platform/Numbers.h"
#include "project/CRNProjectModel.h"
#include "project/CRNWorkspaceNames.h"

namespace fs = std::filesystem;

namespace crn {

namespace {

// FFmpeg's JPEG quantiser scale nearest the window's JPEG quality of 82.
constexpr int kJpegQScale = 3;

bool Stopped(const std::atomic<bool>* AStop) { return AStop && AStop->load(); }

// Scales one frame to the given size and encodes it as a single JPEG. Any failing step returns an
// empty string, which the callers take as no picture; the handles release whatever was allocated
// by then.
std::string EncodeJpeg(const AVFrame* AFrame, int32_t AWidth, int32_t AHeight) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
  if (!codec) return {};
  av::CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) return {};
  encoder->width = AWidth;
  encoder->height = AHeight;
  // JPEG uses full-range colour, which this pixel format stands for; the scaler's target and the
  // picture must match it.
  encoder->pix_fmt = AV_PIX_FMT_YUVJ420P;
  encoder->time_base = {1, 25};
  // The flag selects a fixed quantiser instead of a bit rate. FFmpeg holds the quality in lambda
  // units, hence the factor, and the picture carries the same value.
  encoder->flags |= AV_CODEC_FLAG_QSCALE;
  encoder->global_quality = FF_QP2LAMBDA * kJpegQScale;
  encoder->thread_count = 1;
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return {};

  av::FramePtr picture = av::MakeFrame();
  if (!picture) return {};
  picture->format = AV_PIX_FMT_YUVJ420P;
  picture->width = AWidth;
  picture->height = AHeight;
  picture->quality = encoder->global_quality;
  // The buffer's layout follows from the format, width and height, so those have to be set before
  // this call.
  if (av_frame_get_buffer(picture.get(), 0) < 0) return {};
  av::SwsContextPtr scaler(sws_getContext(AFrame->width, AFrame->height, static_cast<AVPixelFormat>(AFrame->format),
                                          AWidth, AHeight, AV_PIX_FMT_YUVJ420P, SWS_BILINEAR, nullptr, nullptr,
                                          nullptr));
  if (!scaler) return {};
  if (sws_scale(scaler.get(), AFrame->data, AFrame->linesize, 0, AFrame->height, picture->data, picture->linesize) <=
      0)
    return {};
  av::PacketPtr packet = av::MakePacket();
  // The null frame tells the encoder that no more pictures follow, so it hands out the packet even
  // if it would otherwise hold it back.
  if (!packet || avcodec_send_frame(encoder.get(), picture.get()) < 0 ||
      avcodec_send_frame(encoder.get(), nullptr) < 0 || avcodec_receive_packet(encoder.get(), packet.get()) < 0)
    return {};
  return std::string(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size));
}

}  // namespace

std::string VideoThumbnailJpegBytes(const std::string& ASourceFileName, const std::atomic<bool>* AStop) {
  TVideoReader reader;
  reader.SetStopFlag(AStop);
  // MakeMissingThumbnails already runs several files side by side, so more decoder threads in each
  // reader would multiply with its workers.
  reader.SetDecoderThreadCount(1);
  const AVFrame* frame = ReadThumbnailFrame(reader, ASourceFileName, AStop);
  if (!frame) return {};
  int32_t width = 0;
  int32_t height = 0;
  ThumbnailSizeInBox(frame->width, frame->height, kThumbnailBoxWidth, kThumbnailBoxHeight, width,
                     height);
  if (width <= 0 || height <= 0) return {};
  return EncodeJpeg(frame, width, height);
}

int32_t MakeMissingThumbnails(TCRNProject& AProject, const std::vector<std::string>& AFileIds, int32_t AThreads,
                              const std::atomic<bool>* AStop) {
  struct TJob {
    TCRNProjectFile* File = nullptr;
    std::string Source;
    std::string Name;
    std::string DefaultName;
    std::string Written;
  };
  std::vector<TJob> jobs;
  const fs::path root = AProject.ProjectRoot();
  for (const std::string& id : AFileIds) {
    TCRNProjectFile* file = AProject.FindFileById(id);
    if (!file || file->FileId.empty() || !file->SourceAvailable) continue;
    TJob job;
    job.File = file;
    job.Source = file->SourceFileName;
    job.DefaultName = DefaultArtefactName(ArtefactKind::Thumbnail, file->FileId);
    // A name already in the index is kept, so a thumbnail that has vanished from disk is made
    // again under the same name.
    job.Name = file->ThumbnailFileName.empty() ? job.DefaultName : file->ThumbnailFileName;
    std::error_code error;
    fs::path existing;
    try {
      existing = AProject.FileThumbnailFileName(*file);
    } catch (const std::exception&) {
      continue;
    }
    if (existing.empty()) continue;
    // If the check itself fails, the error overload returns false and the thumbnail is treated as
    // missing.
    if (fs::exists(existing, error)) {
      // Already there under its default name: the index names it now.
      if (file->ThumbnailFileName.empty()) file->ThumbnailFileName = job.DefaultName;
      continue;
    }
    jobs.push_back(std::move(job));
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // Eight threads asked for and three jobs give three workers. Zero or a negative number counts as
  // one, and the inner maximum keeps the upper bound from falling below the lower one when there
  // are no jobs.
  const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max(1, AThreads)), 1, std::max<size_t>(1, jobs.size()));
  for (size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      // The shared counter hands each index to one worker only, and the vector no longer changes
      // size, so its elements stay in place. The stop flag is looked at before each job.
      for (size_t i = next.fetch_add(1); i < jobs.size() && !Stopped(AStop); i = next.fetch_add(1)) {
        const std::string jpeg = VideoThumbnailJpegBytes(jobs[i].Source, AStop);
        if (jpeg.empty()) continue;
        // An exception leaving a thread's function would end the whole process; caught here, a
        // failed write costs only this thumbnail and leaves Written empty.
        try {
          // Through the project's folder rule, at the moment of writing.
          jobs[i].Written = WriteArtefactFile(root, jobs[i].Name, jobs[i].DefaultName, jpeg).Name;
        } catch (const std::exception&) {
          // No thumbnail: the window makes one when it shows the file.
        }
      }
    });
  for (std::thread& worker : workers) worker.join();
  int32_t made = 0;
  for (const TJob& job : jobs) {
    if (job.Written.empty()) continue;
    // Takes the name the write returned, not the one asked for. Pictures finished before a stop
    // are entered too, while those found already on disk are not part of the count.
    job.File->ThumbnailFileName = job.Written;
    ++made;
  }
  return made;
}

}  // namespace crn
