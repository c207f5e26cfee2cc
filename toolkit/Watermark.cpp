// The toolkit's watermark stage: text drawn above or below every page of the job.
#include "PostScriptText.h"
#include "ToolkitStages.h"

namespace {

// The procedures go into the document setup. NubisWatermarkPage starts every page: it notes the
// page's coordinate system (a booklet stage later may have moved it) and draws the text at once
// (below) or wraps showpage so that the text is drawn last (above). A font the printer lacks
// gives way to Helvetica; the text is set in ISO Latin-1.
std::string procedures(const WatermarkSettings& s) {
  const std::string n = PostScriptNumber(0);
  std::string ps;
  ps += "%%BeginResource: procset nubis-watermark 1.0 0\n";
  ps += "userdict begin\n";
  ps += "/NubisWatermarkFont " + PostScriptString(s.font) +
        " cvn dup /Font resourcestatus {pop pop} {pop /Helvetica} ifelse findfont\n";
  ps += "dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall\n";
  ps += "/Encoding ISOLatin1Encoding def currentdict end\n";
  ps += "/NubisWatermarkLatin1 exch definefont " + PostScriptNumber(s.size) + " scalefont def\n";
  ps += "/NubisWatermarkDraw {\n  gsave NubisWatermarkMatrix setmatrix\n";
  ps += "  " + PostScriptNumber(s.x) + " " + PostScriptNumber(s.y) + " translate " +
        PostScriptNumber(s.angle) + " rotate\n";
  ps += "  " + PostScriptNumber(s.red) + " " + PostScriptNumber(s.green) + " " +
        PostScriptNumber(s.blue) + " setrgbcolor NubisWatermarkFont setfont\n";
  // The baseline sits a quarter of the size above the box's lower edge, where a line of about
  // 1.2 times the size puts it.
  ps += "  0 " + PostScriptNumber(s.size * 0.25) + " moveto " + PostScriptString(s.text) +
        " show\n  grestore\n} bind def\n";
  ps += "/NubisWatermarkPage {\n  userdict /NubisWatermarkMatrix matrix currentmatrix put\n";
  if (s.above) {
    ps += "  userdict /NubisWatermarkShowpage known not {\n";
    ps += "    userdict /NubisWatermarkShowpage /showpage load put\n";
    ps += "    userdict /showpage {NubisWatermarkDraw NubisWatermarkShowpage} put\n  } if\n";
  } else {
    ps += "  NubisWatermarkDraw\n";
  }
  ps += "} bind def\nend\n%%EndResource\n";
  return ps;
}

}  // namespace

std::optional<std::string> ApplyWatermark(std::string_view bytes, const DscDocument& doc,
                                          const WatermarkSettings& settings, ToolkitOutput& out) {
  out.append(bytes.substr(0, doc.setupEnd));
  out += procedures(settings);
  out.append(bytes.substr(doc.setupEnd, doc.headerEnd - doc.setupEnd));
  for (const DscPage& page : doc.pages) {
    out.append(bytes.substr(page.begin, page.bodyBegin - page.begin));
    out += "NubisWatermarkPage\n";
    out.append(bytes.substr(page.bodyBegin, page.end - page.bodyBegin));
  }
  out.append(bytes.substr(doc.trailerBegin));
  return std::nullopt;
}
