// The launcher's pieces without a display: the window description and the
// form built from it, drawing, button behaviour, the client start, file
// names and picture decoding.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/file_names.h"
#include "platform/spawn.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "ufrmMain.h"
#include "ui/application.h"
#include "ui/resources.h"

namespace {

// ---------------------------------------------------------------------------
// The description text.

TEST(FormDescription, ReadsObjectsPropertiesAndValues) {
  // The text covers a negative integer, a quoted string with a doubled quote and #-codes, an empty
  // set, a two-name set, a bare identifier, a dotted property name followed by a // comment, and
  // objects nested two deep.
  const auto root = ui::parse_form_description(
      "object f: TF\n"
      "  N = -12\n"
      "  S = 'it''s'#32#23435#20307\n"
      "  E = []\n"
      "  Set = [fsBold, fsItalic]\n"
      "  B = True\n"
      "  Font.Name = 'x' // a comment\n"
      "  object a: TA\n"
      "    object b: TB\n"
      "    end\n"
      "  end\n"
      "end\n");
  ASSERT_EQ(root->name, "f");
  EXPECT_EQ(root->class_name, "TF");
  // Six, not more: the nested objects become children, not properties.
  ASSERT_EQ(root->properties.size(), 6u);
  // The quoted pieces and the #-codes join into one text, with each code appended as UTF-8.
  EXPECT_EQ(root->properties[0].value.integer, -12);
  EXPECT_EQ(root->properties[1].value.text, "it's \xE5\xAE\x8B\xE4\xBD\x93");  // 宋体
  EXPECT_TRUE(root->properties[2].value.set.empty());
  EXPECT_EQ(root->properties[3].value.set, (std::vector<std::string>{"fsBold", "fsItalic"}));
  // A bare identifier such as True is kept as text, not as a separate boolean.
  EXPECT_EQ(root->properties[4].value.text, "True");
  EXPECT_EQ(root->properties[5].name, "Font.Name");
  // Lines count from 1, so Font.Name, on the seventh line of the text, reports 7.
  EXPECT_EQ(root->properties[5].line, 7);
  ASSERT_EQ(root->children.size(), 1u);
  // Only a is a child of f; b sits one level further down, under a.
  ASSERT_EQ(root->children[0]->children.size(), 1u);
  EXPECT_EQ(root->children[0]->children[0]->class_name, "TB");
}

// One refused text: name gives the test its name, text is parsed, and message must appear
// somewhere in the error.
struct BadText {
  const char* name;
  const char* text;
  const char* message;
};

// Lets gtest show the case by its name rather than by its raw fields.
void PrintTo(const BadText& c, std::ostream* os) { *os << c.name; }

class FormDescriptionErrors : public ::testing::TestWithParam<BadText> {};

// Passes only when parsing throws a runtime_error that contains the expected piece. A return
// without a throw reaches FAIL, and any other exception type escapes the catch and fails the test.
TEST_P(FormDescriptionErrors, AreRefusedWithTheirLine) {
  try {
    ui::parse_form_description(GetParam().text);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, FormDescriptionErrors,
    ::testing::Values(BadText{"MissingEnd", "object f: TF\n  A = 1\n", "line 3: 'end' missing"},
                      BadText{"UnterminatedString", "object f: TF\n  A = 'abc\nend\n", "line 2: unterminated"},
                      BadText{"NumberTooLarge", "object f: TF\n  A = 99999999999\nend\n", "out of range"},
                      BadText{"CharacterCodeTooLarge", "object f: TF\n  A = #70000\nend\n", "out of range"},
                      BadText{"LoneSurrogate", "object f: TF\n  A = #55357\nend\n", "surrogate"},
                      BadText{"NoEquals", "object f: TF\n  A 1\nend\n", "'=' expected"},
                      BadText{"TextAfterEnd", "object f: TF\nend\nend\n", "after the last"},
                      BadText{"NoColon", "object f TF\nend\n", "':' expected"}),
    [](const ::testing::TestParamInfo<BadText>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The start window as its description builds it.

class MainForm : public ::testing::Test {
 protected:
  // Each test gets a new form with its description freshly loaded, so hover and pressed states
  // from one test never reach another.
  void SetUp() override {
    form_ = std::make_unique<TfrmMain>(app_);
    form_->load_description();
  }

  ui::Application app_;  // not initialised: no display needed to build and draw
  // Declared after app_, so it is destroyed first, while app_ still exists.
  std::unique_ptr<TfrmMain> form_;
};

TEST_F(MainForm, HasTheDescribedComponentsInOrder) {
  std::vector<std::string> names;
  // components() lists the actions as well as the visible parts, in the order the description
  // gives them.
  for (const auto& c : form_->components()) names.push_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"imgTavi", "alAction", "actOrbinet", "actDemo", "actClose",
                                             "sbLoadOrbinets", "sbLoadDemo", "sbExit"}));
  EXPECT_EQ(form_->name(), "frmMain");
  ASSERT_NE(form_->sbExit, nullptr);
  EXPECT_EQ(form_->sbLoadOrbinets->action(), form_->actOrbinet);
  EXPECT_EQ(form_->sbLoadDemo->action(), form_->actDemo);
  EXPECT_EQ(form_->sbExit->action(), form_->actClose);
  // Each button's action must be the very Action object that the list holds, not a copy.
  EXPECT_EQ(form_->alAction->actions(), (std::vector<ui::Action*>{form_->actOrbinet, form_->actDemo, form_->actClose}));
}

TEST_F(MainForm, HasTheDescribedSettings) {
  EXPECT_EQ(form_->border_style(), ui::Form::BorderStyle::bsNone);
  EXPECT_EQ(form_->form_style(), ui::Form::FormStyle::fsStayOnTop);
  EXPECT_EQ(form_->position(), ui::Form::Position::poScreenCenter);
  // 703 x 332 is also the size of the canvases and of the image bounds used below.
  EXPECT_EQ(form_->client_width(), 703);
  EXPECT_EQ(form_->client_height(), 332);
  EXPECT_EQ(form_->caption(), "frmMain");
  EXPECT_EQ(form_->color(), 0xF0F0F0u);
  EXPECT_EQ(form_->font().name, "\xE5\xAE\x8B\xE4\xBD\x93");  // 宋体
  EXPECT_EQ(form_->font().charset, "GB2312_CHARSET");
  EXPECT_EQ(form_->font().height, -12);
  EXPECT_EQ(form_->pixels_per_inch(), 96);
  // At 96 pixels per inch, a font height of -12 gives a text height of 12.
  EXPECT_EQ(form_->text_height(), 12);

  const ui::Rect image = form_->imgTavi->bounds();
  EXPECT_EQ(image.left, 0);
  EXPECT_EQ(image.width(), 703);
  EXPECT_EQ(image.height(), 332);
  // The picture is one column narrower than the image that shows it, so drawing stretches it
  // sideways.
  EXPECT_EQ(form_->imgTavi->picture().width, 702);
  EXPECT_EQ(form_->imgTavi->picture().height, 332);

  // The three buttons stand 39 and then 40 pixels apart, all at left 87.
  const int tops[3] = {113, 152, 192};
  const ui::SpeedButton* buttons[3] = {form_->sbLoadOrbinets, form_->sbLoadDemo, form_->sbExit};
  for (int i = 0; i < 3; ++i) {
    const ui::Rect b = buttons[i]->bounds();
    EXPECT_EQ(b.left, 87);
    EXPECT_EQ(b.top, tops[i]);
    EXPECT_EQ(b.width(), 140);
    EXPECT_EQ(b.height(), 22);
    EXPECT_EQ(buttons[i]->cursor(), ui::Cursor::HandPoint);
    // Each glyph is 2 pixels wider and higher than its 140 x 22 button, so drawing has to clip it.
    EXPECT_EQ(buttons[i]->glyph().width, 142);
    EXPECT_EQ(buttons[i]->glyph().height, 24);
  }
}

// The stretched picture as the form must show it at (x, y).
std::uint32_t picture_at(const ui::Image& image, int x, int y) {
  const ui::Bitmap& p = image.picture();
  // Maps the centre of a screen pixel back into the picture, then truncates (nearest neighbour).
  // For x = 600: 600.5 * 702 / 703 = 599.65, which gives picture column 599.
  const double sx = (x + 0.5) * p.width / image.width();
  // The heights match (332 and 332), so sy is y + 0.5 and always truncates to y.
  const double sy = (y + 0.5) * p.height / image.height();
  // The top byte is masked off, because the canvas is compared as 24-bit colour.
  return p.at(static_cast<int>(sx), static_cast<int>(sy)) & 0xFFFFFF;
}

TEST_F(MainForm, DrawsButtonGlyphsKeyedAndClippedOverThePicture) {
  ui::Canvas canvas(703, 332);
  form_->paint_to(canvas);
  const ui::Bitmap& glyph = form_->sbLoadOrbinets->glyph();
  // The bottom-left glyph pixel (0, 23) is taken as the key. Row 23 never shows, because a button
  // shows rows 0 to 21 only.
  const std::uint32_t key = glyph.at(0, 23) & 0xFFFFFF;
  // Outside any button: the stretched picture.
  EXPECT_EQ(canvas.pixel(600, 40), picture_at(*form_->imgTavi, 600, 40));
  // (86, 113) is one column left of the first button, so the picture shows there.
  EXPECT_EQ(canvas.pixel(86, 113), picture_at(*form_->imgTavi, 86, 113));
  // The glyph starts one pixel left of the button: button pixel (x, y)
  // shows glyph pixel (x + 1, y).
  EXPECT_EQ(canvas.pixel(87 + 70, 113 + 11), glyph.at(71, 11) & 0xFFFFFF);
  // Button column 139, the last one, shows glyph column 140.
  EXPECT_EQ(canvas.pixel(87 + 139, 113 + 11), glyph.at(140, 11) & 0xFFFFFF);
  // The corners carry the key colour in the glyph and the picture on screen.
  ASSERT_EQ(glyph.at(1, 0) & 0xFFFFFF, key);
  // Glyph pixel (1, 0), under the button's top-left corner, has the key colour, so nothing is
  // drawn there and the picture shows through.
  EXPECT_EQ(canvas.pixel(87, 113), picture_at(*form_->imgTavi, 87, 113));
  // Clipped to the button: the glyph's last row and column are not drawn.
  EXPECT_EQ(canvas.pixel(87 + 70, 113 + 22), picture_at(*form_->imgTavi, 87 + 70, 113 + 22));
  EXPECT_EQ(canvas.pixel(87 + 140, 113 + 11), picture_at(*form_->imgTavi, 87 + 140, 113 + 11));
}

// The button pictures are drawn for the part of them that shows: a button
// shows columns 1-140 and rows 0-21 of its 142 x 24 picture.
class ButtonArt : public MainForm, public ::testing::WithParamInterface<int> {
 protected:
  const ui::Bitmap& glyph() const {
    // The parameter 0, 1 or 2 picks the button in the same order that button_name uses for test
    // names.
    const ui::SpeedButton* buttons[3] = {form_->sbLoadOrbinets, form_->sbLoadDemo, form_->sbExit};
    return buttons[GetParam()]->glyph();
  }
};

// Sums the absolute differences of the three low bytes and ignores the top byte. Example: 0x102030
// against 0x0F2233 gives 3 + 2 + 1 = 6. The largest possible result is 765.
int channel_distance(std::uint32_t a, std::uint32_t b) {
  int sum = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    sum += std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
  }
  return sum;
}

TEST_P(ButtonArt, BarFitsThePartThatShows) {
  const ui::Bitmap& g = glyph();
  ASSERT_EQ(g.width, 142);
  ASSERT_EQ(g.height, 24);
  // The bottom-left pixel lies outside the shown part, so the test takes it as the key.
  const std::uint32_t key = g.at(0, 23) & 0xFFFFFF;
  const auto is_key = [&](int x, int y) { return (g.at(x, y) & 0xFFFFFF) == key; };
  // Nothing of the bar lies where the button cuts the picture off.
  std::string cut;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 142; ++x) {
      // Columns 1 to 140 and rows 0 to 21 are the shown part: the glyph starts one pixel left of
      // the button and is clipped to 140 x 22.
      const bool shown = x >= 1 && x <= 140 && y <= 21;
      if (!shown && !is_key(x, y)) cut += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
    }
  }
  // The list of stray pixels is cut to 400 characters, so a bad glyph does not flood the output.
  EXPECT_TRUE(cut.empty()) << "bar pixels outside the shown part:" << cut.substr(0, 400);
  // The shown part has rounded ends: its corners show the picture behind,
  // while the bar reaches each of its edges.
  EXPECT_TRUE(is_key(1, 0) && is_key(140, 0) && is_key(1, 21) && is_key(140, 21));
  // The middle of each edge must belong to the bar, so the bar reaches all four edges of the shown
  // part.
  EXPECT_FALSE(is_key(70, 0) || is_key(70, 21) || is_key(1, 11) || is_key(140, 11));
}

TEST_P(ButtonArt, LabelIsCentredInThePartThatShows) {
  const ui::Bitmap& g = glyph();
  // The bar's own colour changes from row to row only; the label's pixels
  // stand far from it.
  int top = 24;
  int bottom = -1;
  int left = 142;
  int right = -1;
  for (int y = 0; y < 22; ++y) {
    std::map<std::uint32_t, int> counts;
    // Counts each colour along the row's shown columns.
    for (int x = 1; x <= 140; ++x) ++counts[g.at(x, y) & 0xFFFFFF];
    // The colour seen most often in a row is taken to be the bar's colour there.
    const std::uint32_t bar =
        std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    // Columns 14 to 126 leave out the rounded ends, so the edges of the bar are not mistaken for
    // label pixels.
    for (int x = 14; x < 127; ++x) {
      // A distance of 120 out of 765 separates label pixels from the bar's shading.
      if (channel_distance(g.at(x, y), bar) < 120) continue;
      top = std::min(top, y);
      bottom = std::max(bottom, y);
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  ASSERT_GE(bottom, top) << "no label found";
  // Centre of rows 0-21 is 10.5 and of columns 1-140 is 70.5 (doubled: 21, 141).
  EXPECT_LE(std::abs(top + bottom - 21), 1) << "label rows " << top << "-" << bottom;
  // Example: label columns 40 to 102 give 142, one off from 141, which passes. Being three off is
  // allowed.
  EXPECT_LE(std::abs(left + right - 141), 3) << "label columns " << left << "-" << right;
}

std::string button_name(const ::testing::TestParamInfo<int>& info) {
  const char* names[3] = {"sbLoadOrbinets", "sbLoadDemo", "sbExit"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Buttons, ButtonArt, ::testing::Values(0, 1, 2), button_name);

TEST_F(MainForm, FlatButtonShowsAFrameOnlyUnderThePointerAndShiftsWhenPressed) {
  ui::Canvas idle(703, 332);
  form_->paint_to(idle);
  form_->sbExit->mouse_enter();
  ui::Canvas hover(703, 332);
  form_->paint_to(hover);
  // The raised frame shows where the glyph leaves the key colour: the corners.
  EXPECT_EQ(hover.pixel(87, 192), 0xFFFFFFu);
  EXPECT_NE(idle.pixel(87, 192), 0xFFFFFFu);
  // A left press at button-local (70, 11), with the shift state saying the left button is down.
  form_->sbExit->mouse_down(ui::MouseButton::Left, ui::ssLeft, 70, 11);
  ui::Canvas pressed(703, 332);
  form_->paint_to(pressed);
  const ui::Bitmap& glyph = form_->sbExit->glyph();
  // When pressed, button pixel (70, 11) shows glyph pixel (70, 10): the glyph moves one pixel
  // right and one down from its idle place at (x + 1, y).
  EXPECT_EQ(pressed.pixel(87 + 70, 192 + 11), glyph.at(70, 10) & 0xFFFFFF);
  EXPECT_EQ(pressed.pixel(87, 192), 0xA0A0A0u);  // sunken: shadow at the top left
}

TEST_F(MainForm, ExitButtonClickClosesTheForm) {
  // A left press followed by a left release inside the button counts as a click. It runs actClose,
  // which closes the form.
  form_->sbExit->mouse_down(ui::MouseButton::Left, ui::ssLeft, 10, 10);
  form_->sbExit->mouse_up(ui::MouseButton::Left, 0, 10, 10);
  EXPECT_TRUE(form_->closed());
}

TEST_F(MainForm, ButtonIgnoresOtherButtonsAndAReleaseOutside) {
  // A right press and release do not click.
  form_->sbExit->mouse_down(ui::MouseButton::Right, ui::ssRight, 10, 10);
  form_->sbExit->mouse_up(ui::MouseButton::Right, 0, 10, 10);
  EXPECT_FALSE(form_->closed());
  form_->sbExit->mouse_down(ui::MouseButton::Left, ui::ssLeft, 10, 10);
  // Moving to x = 200, beyond the 140-pixel width, while the button is held clears its down state,
  // so the later release does nothing.
  form_->sbExit->mouse_move(ui::ssLeft, 200, 10);
  EXPECT_FALSE(form_->sbExit->down());
  form_->sbExit->mouse_up(ui::MouseButton::Left, 0, 200, 10);
  EXPECT_FALSE(form_->closed());
}

// A form class whose description does not fit it.
class TBadForm : public ui::Form {
 public:
  // Publishes the field and the method by name, so the description can bind to them.
  explicit TBadForm(ui::Application& app) : ui::Form(app, "TBadForm") {
    publish_field("img", img);
    publish_method("Clicked", &TBadForm::Clicked);
  }
  // Per the HandlerOfTheWrongKind case, a handler taking only a Component* does not fit
  // OnMouseDown.
  void Clicked(ui::Component*) {}
  // Stays null unless the description supplies a fitting TImage named img.
  ui::Image* img = nullptr;
};

struct BadDescription {
  const char* name;
  // Wrapped by the test in "object f: TBadForm" and "end", so each case gives only the inner part.
  const char* body;  // between "object f: TBadForm" and its "end"
  const char* message;
};

void PrintTo(const BadDescription& c, std::ostream* os) { *os << c.name; }

class DescriptionMismatch : public ::testing::TestWithParam<BadDescription> {};

TEST_P(DescriptionMismatch, IsRefused) {
  ui::Application app;
  // A new application and form for each case, so one case's binding cannot reach the next.
  TBadForm form(app);
  const std::string text = std::string("object f: TBadForm\n") + GetParam().body + "end\n";
  try {
    form.load_description(text);
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

// Most bodies declare img as a TImage, so the refusal comes from the part under test rather than
// from the missing field.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, DescriptionMismatch,
    ::testing::Values(
        BadDescription{"MissingField", "", "no fitting component img"},
        BadDescription{"FieldOfAnotherClass", "object img: TActionList\nend\n", "no fitting component img"},
        BadDescription{"UnknownProperty", "Colour = 1\nobject img: TImage\nend\n", "Colour: no such property"},
        BadDescription{"UnknownClass", "object img: TLabel\nend\n", "unknown class TLabel"},
        BadDescription{"UnknownHandler", "object img: TImage\nOnMouseDown = Gone\nend\n", "no published handler"},
        BadDescription{"HandlerOfTheWrongKind", "object img: TImage\nOnMouseDown = Clicked\nend\n", "wrong parameters"},
        BadDescription{"MissingPicture", "object img: TImage\nPicture.Resource = 'none.jpg'\nend\n",
                       "no picture resource"},
        BadDescription{"ActionThatIsNotThere", "object img: TImage\nend\nobject b: TSpeedButton\nAction = x\nend\n",
                       "no fitting component x"},
        BadDescription{"ActionOutsideAList", "object img: TImage\nend\nobject a: TAction\nend\n",
                       "must lie in an action list"},
        BadDescription{"WrongKindOfValue", "Caption = 12\nobject img: TImage\nend\n", "a string is expected"},
        BadDescription{"UnsupportedAlignment", "object img: TImage\nAlign = alTop\nend\n", "only alNone and alClient"},
        BadDescription{"DuplicateName", "object img: TImage\nend\nobject img: TImage\nend\n", "duplicate name"}),
    [](const ::testing::TestParamInfo<BadDescription>& info) { return std::string(info.param.name); });

TEST(FormClass, RefusesADescriptionOfAnotherClass) {
  ui::Application app;
  TBadForm form(app);
  // The class named in the description must be the form's own TBadForm.
  EXPECT_THROW(form.load_description("object f: TOther\nend\n"), std::runtime_error);
}

// ---------------------------------------------------------------------------
// Starting the client, without the window.

void write_script(const std::string& path, const std::string& out, mode_t mode = 0755) {
  // The working directory comes last and in one step: the test waits for it.
  kvtest::write_file(path, "#!/bin/sh\necho \"$#\" > '" + out + ".argc'\n/bin/pwd > '" + out + ".tmp'\nmv '" + out +
                               ".tmp' '" + out + ".cwd'\n");
  // The default mode makes the script executable. ShellStart passes 0644 to get a script that
  // cannot run.
  chmod(path.c_str(), mode);
}

bool wait_for_file(const std::string& path) {
  // Polls up to 400 times, 10 ms apart (about four seconds), and returns false on timeout.
  for (int i = 0; i < 400; ++i) {
    // The script writes out.cwd through a rename, so a non-empty read means the file is complete.
    if (!kvtest::read_file(path).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class LaunchClient : public MainForm {
 protected:
  // Each test gets its own temporary folder, removed with the fixture.
  kvtest::TempDir dir_{"velmora-launch"};
};

TEST_F(LaunchClient, ProgramPathEndingInExeIsTakenAsItIs) {
  const std::string sub = dir_.file("bin");
  mkdir(sub.c_str(), 0755);
  write_script(sub + "/Client.EXE", dir_.file("out"));
  kvtest::ScopedCwd cwd(dir_.path());
  // The folded path bin/../bin/Client.EXE is accepted because it ends in .EXE in any case. The
  // script runs in its own folder and gets no arguments.
  EXPECT_TRUE(form_->LaunchClient("bin/../bin/Client.EXE"));
  ASSERT_TRUE(wait_for_file(dir_.file("out.cwd")));
  EXPECT_EQ(kvtest::read_file(dir_.file("out.cwd")), sub + "\n");
  EXPECT_EQ(kvtest::read_file(dir_.file("out.argc")), "0\n");
}

TEST_F(LaunchClient, FolderGetsOrbinetsExeAppended) {
  const std::string sub = dir_.file("Somewhere");
  mkdir(sub.c_str(), 0755);
  write_script(sub + "/Orbinets.exe", dir_.file("out"));
  kvtest::ScopedCwd cwd(dir_.path());
  // A name ending in a delimiter is taken as a folder, and Orbinets.exe is looked for inside it.
  EXPECT_TRUE(form_->LaunchClient("Somewhere/"));
  ASSERT_TRUE(wait_for_file(dir_.file("out.cwd")));
  EXPECT_EQ(kvtest::read_file(dir_.file("out.cwd")), sub + "\n");
}

TEST_F(LaunchClient, NothingThereIsAFalseStart) {
  kvtest::ScopedCwd cwd(dir_.path());
  // In an empty folder, neither the bare name nor the name with .exe starts anything.
  EXPECT_FALSE(form_->LaunchClient("Orbinets"));
  EXPECT_FALSE(form_->LaunchClient("Orbinets.exe"));
}

TEST_F(LaunchClient, GetAppPathIsOurOwnFolder) {
  const std::string path = form_->GetAppPath();
  ASSERT_FALSE(path.empty());
  // The result ends in '/', so file names can be appended to it directly.
  EXPECT_EQ(path.back(), '/');
  EXPECT_TRUE(kvtest::file_exists(path + "launcher_form_test"));
}

TEST(ShellStart, ReportsOnlyARealStart) {
  kvtest::TempDir dir("velmora-spawn");
  write_script(dir.file("ok"), dir.file("out"));
  write_script(dir.file("plain"), dir.file("never"), 0644);
  // The arguments are the program and the folder to start it in, and the folder ends in '/'.
  EXPECT_FALSE(platform::shell_start(dir.file("missing"), dir.path() + "/"));
  EXPECT_FALSE(platform::shell_start(dir.file("plain"), dir.path() + "/"));
  EXPECT_FALSE(platform::shell_start(dir.file("ok"), dir.file("no-such-folder") + "/"));
  // The start refused for a missing folder did not run the script at all.
  EXPECT_FALSE(kvtest::file_exists(dir.file("out.cwd")));
  EXPECT_TRUE(platform::shell_start(dir.file("ok"), dir.path() + "/"));
  EXPECT_TRUE(wait_for_file(dir.file("out.cwd")));
  // The 0644 script never ran, so its record never appeared.
  EXPECT_FALSE(kvtest::file_exists(dir.file("never.cwd")));
}

// ---------------------------------------------------------------------------
// File names.

struct NameCase {
  const char* name;
  // The function under test, so one table can cover several name helpers.
  std::function<std::string(const std::string&)> fn;
  const char* input;
  const char* expected;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class FileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(FileNames, Work) { EXPECT_EQ(GetParam().fn(GetParam().input), GetParam().expected); }

// Only the last component holds an extension: "a.d/b" has none, and "x.tar.exe" gives the last
// dot's ".exe".
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNames,
    ::testing::Values(
        NameCase{"ExtOfFile", platform::extract_file_ext, "a/b.EXE", ".EXE"},
        NameCase{"ExtOnlyInLastComponent", platform::extract_file_ext, "a.d/b", ""},
        NameCase{"ExtLastDot", platform::extract_file_ext, "x.tar.exe", ".exe"},
        NameCase{"ExtNone", platform::extract_file_ext, "Orbinets", ""},
        NameCase{"PathOfFile", platform::extract_file_path, "/a/b/c.exe", "/a/b/"},
        NameCase{"PathNone", platform::extract_file_path, "c.exe", ""},
        NameCase{"DelimiterAdded", platform::include_trailing_path_delimiter, "Orbinets", "Orbinets/"},
        NameCase{"DelimiterKept", platform::include_trailing_path_delimiter, "Orbinets/", "Orbinets/"},
        NameCase{"ExpandFolds", platform::expand_file_name, "/a/./b/../c//d.exe", "/a/c/d.exe"},
        NameCase{"ExpandStopsAtRoot", platform::expand_file_name, "/../../x", "/x"},
        NameCase{"ExpandAbsolutePrefixed", platform::expand_file_name, "/app//abs/Orbinets.exe",
                 "/app/abs/Orbinets.exe"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(FileNamesCwd, ExpandTakesRelativeNamesAgainstTheCurrentDirectory) {
  kvtest::TempDir dir("velmora-names");
  kvtest::ScopedCwd cwd(dir.path());
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The expected path uses getcwd, not dir.path(), so it matches whatever form the current
  // directory takes.
  EXPECT_EQ(platform::expand_file_name("Orbinets/Orbinets.exe"), std::string(here) + "/Orbinets/Orbinets.exe");
}

TEST(FileNamesCwd, FileExistsIsFalseForAFolder) {
  kvtest::TempDir dir("velmora-names");
  mkdir(dir.file("Orbinets.exe").c_str(), 0755);
  kvtest::write_file(dir.file("f"), "x");
  // A folder named like the program does not count as an existing file.
  EXPECT_FALSE(platform::file_exists(dir.file("Orbinets.exe")));
  EXPECT_TRUE(platform::file_exists(dir.file("f")));
  EXPECT_FALSE(platform::file_exists(""));
  // same_text ignores case, but lengths must match.
  EXPECT_TRUE(platform::same_text(".Exe", ".eXE"));
  EXPECT_FALSE(platform::same_text(".exe", ".ex"));
}

// ---------------------------------------------------------------------------
// Pictures.

std::string bmp_header(std::int32_t width, std::int32_t height, int bits, int compression, std::size_t pixels) {
  // 54 bytes: the 14-byte file header followed by the 40-byte information header. Fields not
  // written stay zero.
  std::string h(54, '\0');
  // Writes v little-endian, in `bytes` bytes, starting at offset `at`.
  auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  h[0] = 'B';
  h[1] = 'M';
  // The total file size: the header plus the pixel bytes the caller counts.
  put(2, static_cast<std::uint32_t>(54 + pixels), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  // A negative height keeps its two's-complement bytes, which marks the rows as stored top-down.
  put(18, static_cast<std::uint32_t>(width), 4);
  put(22, static_cast<std::uint32_t>(height), 4);
  put(26, 1, 2);
  put(28, static_cast<std::uint32_t>(bits), 2);
  put(30, static_cast<std::uint32_t>(compression), 4);
  return h;
}

ui::Bitmap decode_bmp(const std::string& bytes) {
  return ui::decode_bmp(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Pictures, BmpRowsBottomUpAndTopDown) {
  // 2 x 2, 24 bits, rows padded to 8 bytes; blue, green, red order.
  const std::string rows = std::string("\x01\x02\x03\x04\x05\x06\0\0", 8) + std::string("\x0A\x0B\x0C\x0D\x0E\x0F\0\0", 8);
  const ui::Bitmap up = decode_bmp(bmp_header(2, 2, 24, 0, 16) + rows);
  // Stored bytes 01 02 03 come out as 0xFF030201: blue in the low byte and full alpha on top.
  EXPECT_EQ(up.at(0, 1), 0xFF030201u);  // the first stored row is the bottom one
  EXPECT_EQ(up.at(1, 0), 0xFF0F0E0Du);
  const ui::Bitmap down = decode_bmp(bmp_header(2, -2, 24, 0, 16) + rows);
  // With height -2, the same first stored row becomes row 0.
  EXPECT_EQ(down.at(0, 0), 0xFF030201u);
}

struct BadBmp {
  const char* name;
  std::string bytes;
};

void PrintTo(const BadBmp& c, std::ostream* os) { *os << c.name; }

class BadBitmaps : public ::testing::TestWithParam<BadBmp> {};

TEST_P(BadBitmaps, AreRefused) { EXPECT_THROW(decode_bmp(GetParam().bytes), std::runtime_error); }

// RowsCutShort: 142 * 3 = 426 bytes, padded to 428 per row; the header promises 24 rows but only
// 23 follow. HugeSize claims a 2^30 square with no pixel data behind it.
INSTANTIATE_TEST_SUITE_P(
    Bitmaps, BadBitmaps,
    ::testing::Values(BadBmp{"Empty", ""}, BadBmp{"NotBmp", std::string(60, 'x')},
                      BadBmp{"RowsCutShort", bmp_header(142, 24, 24, 0, 428 * 24) + std::string(428 * 23, '\0')},
                      BadBmp{"RunLengthEncoded", bmp_header(2, 2, 8, 1, 16) + std::string(16, '\0')},
                      BadBmp{"HugeSize", bmp_header(1 << 30, 1 << 30, 24, 0, 0)},
                      BadBmp{"ZeroHeight", bmp_header(2, 0, 24, 0, 0)}),
    [](const ::testing::TestParamInfo<BadBmp>& info) { return std::string(info.param.name); });

TEST(Pictures, BrokenJpegIsRefused) {
  const ui::Resource* r = ui::find_resource("background.jpg");
  ASSERT_NE(r, nullptr);
  // Only the first 600 bytes of a real JPEG are passed, so the decoder meets a truncated stream.
  EXPECT_THROW(ui::decode_jpeg(r->data, 600), std::runtime_error);
  const unsigned char junk[] = "not a picture at all";
  EXPECT_THROW(ui::decode_jpeg(junk, sizeof junk), std::runtime_error);
  EXPECT_THROW(ui::decode_png(junk, sizeof junk), std::runtime_error);
}

TEST(Pictures, IconIsA256SquareWithTransparency) {
  const ui::Resource* r = ui::find_resource("icon.png");
  ASSERT_NE(r, nullptr);
  const ui::Bitmap icon = ui::decode_png(r->data, r->size);
  EXPECT_EQ(icon.width, 256);
  EXPECT_EQ(icon.height, 256);
  // Alpha is in the top byte: 0 at the corner, 0xFF on the mark.
  EXPECT_EQ(icon.at(0, 0) >> 24, 0u);      // transparent ground
  EXPECT_EQ(icon.at(128, 100) >> 24, 0xFFu);  // the logo mark
}

TEST(VersionBlock, IsReadableWithStandardTools) {
  // readelf -p dumps the strings of the built program's .velmora.version section, and each
  // key=value line must appear among them.
  const std::string text = kvtest::run_shell("readelf -p .velmora.version '" VELMORA_PATH "'");
  for (const char* line : {"FileVersion=1.5.1.16", "ProductVersion=1.0.0.0", "ProductName=Velmora",
                           "OriginalFilename=Velmora", "InternalName=Orbinet", "Translation=0x0804 0x03A8"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace
