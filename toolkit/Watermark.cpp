// The toolkit's watermark stage: text drawn above or below every page of the job.
#include "PostScriptText.h"
#include "ToolkitStages.h"

namespace {

// The procedures go into the document setup, once. Producers bind showpage into their own
// procedures and save and restore around their pages, so the text is drawn by the page device:
// its EndPage (above: the last thing on the page) or BeginPage (below: the first), each calling
// the procedure installed before it. A page that asks the page device for other paper keeps them.
// The text is set in each page's own default coordinates (a booklet slot's, inside one). A font
// the printer lacks gives way to Helvetica; the text is set in ISO Latin-1.
std::string procedures(const WatermarkSettings& s) {
  std::string ps;
  ps += "%%BeginResource: procset nubis-watermark 1.0 0\n";
  ps += "userdict begin\n";
  ps += "/NubisWatermarkFont " + PostScriptString(s.font) +
        " cvn dup /Font resourcestatus {pop pop} {pop /Helvetica} ifelse findfont\n";
  ps += "dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall\n";
  ps += "/Encoding ISOLatin1Encoding def currentdict end\n";
  ps += "/NubisWatermarkLatin1 exch definefont " + PostScriptNumber(s.size) + " scalefont def\n";
  ps += "/NubisWatermarkDraw {\n  gsave\n";
  ps += "  userdict /NubisPageMatrix known {userdict /NubisPageMatrix get setmatrix}\n";
  ps +=
      "  {matrix systemdict /defaultmatrix get exec setmatrix systemdict /initclip get exec}"
      " ifelse\n";
  ps += "  " + PostScriptNumber(s.x) + " " + PostScriptNumber(s.y) + " translate " +
        PostScriptNumber(s.angle) + " rotate\n";
  ps += "  " + PostScriptNumber(s.red) + " " + PostScriptNumber(s.green) + " " +
        PostScriptNumber(s.blue) +
        " setrgbcolor userdict /NubisWatermarkFont get setfont newpath\n";
  // The baseline sits a quarter of the size above the box's lower edge, where a line of about
  // 1.2 times the size puts it.
  ps += "  0 " + PostScriptNumber(s.size * 0.25) + " moveto " + PostScriptString(s.text) +
        " show\n  grestore\n} bind def\n";
  if (s.above) {
    // EndPage: count reason -- transmit. Reason 2 is the device going away, not a page.
    ps += "/NubisWatermarkEndPage currentpagedevice /EndPage get def\n";
    ps +=
        "<</EndPage {dup 2 ne {userdict /NubisWatermarkDraw get exec} if\n"
        "  userdict /NubisWatermarkEndPage get exec}>> setpagedevice\n";
  } else {
    ps += "/NubisWatermarkBeginPage currentpagedevice /BeginPage get def\n";
    ps +=
        "<</BeginPage {userdict /NubisWatermarkBeginPage get exec\n"
        "  userdict /NubisWatermarkDraw get exec}>> setpagedevice\n";
  }
  ps += "end\n%%EndResource\n";
  return ps;
}

}  // namespace

std::optional<std::string> ApplyWatermark(std::string_view bytes, const DscDocument& doc,
                                          const WatermarkSettings& settings, ToolkitOutput& out) {
  out.append(bytes.substr(0, doc.setupEnd));
  out += procedures(settings);
  out.append(bytes.substr(doc.setupEnd));
  return std::nullopt;
}
