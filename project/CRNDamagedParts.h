#pragma once
// Parts of a project file whose data opening found damaged (a wrong
// checksum, fewer or more bytes than declared): each blocks only itself.
// Opening leaves it out of the workspace; here the project stops naming it,
// so no save writes it back as sound, and what is said of it is kept for
// whoever opened the project (the window's box, the command, the merge).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class TCRNProject;

struct TCRNDamagedPart {
  std::string Name;    // as the archive names it: "Thumbnails/1A2B3C4D.jpg"
  std::string Notice;  // names the part, the project file, the fault and what became of it
};

// Called as AProject opens, with the parts its archive held damaged (name
// and cause, as extraction words it): the index names them no more
// (TCRNProject::ForgetEntriesLeftOut), a mask's copy is written again from
// the index, a thumbnail is left for the video list to make again. Gives
// the notices, one a part.
std::vector<std::string> SetAsideDamagedParts(TCRNProject& AProject,
                                              const std::map<std::string, std::string>& ADamaged);

// The parts that the opening of AProject set aside, in name order; empty
// for a project opened whole or made new.
std::vector<TCRNDamagedPart> DamagedPartsOf(const TCRNProject& AProject);
