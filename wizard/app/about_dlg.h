// The about box: the program's name and version over its own bitmap.
#pragma once

#include "ui/dialog_host.h"
#include "ui/texts.h"

namespace pavo::wizard {

class CAboutDlg {
  public:
    explicit CAboutDlg(DialogHost& host) : host_(host) {}

    // Shows the box modally; the host draws bitmap 226 into picture 1038 and the text into
    // 1047 with an OK button.
    void DoModal() { host_.show_about_box(kAboutCaption, kAboutText); }

  private:
    DialogHost& host_;
};

}  // namespace pavo::wizard
