/*
 * Turns a parsed window description into live components and runs the form as an X11 top-level
 * window. load_description hands the parsed tree to DescriptionLoader, which creates every
 * component with the form as owner, sets properties, resolves references and handler names against
 * what the derived form published, and binds its fields. Then each component gets loaded(),
 * alClient controls are sized and everything is scaled to the screen's dots per inch. show() comes
 * after loading and creates, hints and maps the window. Controls are windowless: the form
 * hit-tests them, keeps the pressed one as capture until all buttons are up, and composes them
 * into one canvas that it copies to the window.
 */
#include "ui/form.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/monitors.h"
#include "ui/action.h"
#include "ui/application.h"
#include "ui/image.h"
#include "ui/resources.h"
#include "ui/speed_button.h"

namespace ui {

namespace {

// Maps a description's class name to a new component; an unknown name gives nullptr, which
// create() turns into an error carrying the line.
std::unique_ptr<Component> create_component(const std::string& class_name, Component* owner) {
  if (class_name == "TImage") return std::make_unique<Image>(owner);
  if (class_name == "TSpeedButton") return std::make_unique<SpeedButton>(owner);
  if (class_name == "TActionList") return std::make_unique<ActionList>(owner);
  if (class_name == "TAction") return std::make_unique<Action>(owner);
  return nullptr;
}

// Checks the length first so that s.size() - n cannot wrap below zero; the match is
// case-sensitive, so "pic.PNG" does not end with ".png".
bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The class library's MulDiv: rounded, halves away from zero.
int mul_div(int value, int multiplier, int divider) {
  // The product is taken in long long so value times multiplier cannot overflow int. Worked:
  // mul_div(13, 144, 96) gives p = 1872, half = 48, (1872 + 48) / 96 = 20 where the exact value is
  // 19.5; for -13 it gives (-1872 - 48) / 96 = -20.
  const long long p = static_cast<long long>(value) * multiplier;
  const long long half = divider / 2;
  return static_cast<int>(p >= 0 ? (p + half) / divider : (p - half) / divider);
}

// Converts an X event's state mask into ShiftState; X numbers the middle button 2 and the right
// button 3.
ShiftState shift_of(unsigned state) {
  ShiftState s = 0;
  if (state & ShiftMask) s |= ssShift;
  if (state & ControlMask) s |= ssCtrl;
  if (state & Mod1Mask) s |= ssAlt;
  if (state & Button1Mask) s |= ssLeft;
  if (state & Button2Mask) s |= ssMiddle;
  if (state & Button3Mask) s |= ssRight;
  return s;
}

// Only the three real buttons give a MouseButton; the caller drops the event when this returns
// false.
bool mouse_button_of(unsigned x_button, MouseButton& out) {
  switch (x_button) {
    case Button1: out = MouseButton::Left; return true;
    case Button2: out = MouseButton::Middle; return true;
    case Button3: out = MouseButton::Right; return true;
    default: return false;  // wheel and extra buttons are not presses
  }
}

// The Windows drag rectangle (SM_CXDRAG, SM_CYDRAG) at 96 dpi.
constexpr int kDragThreshold = 4;

// Counts the wheel buttons 4 and 5 as held buttons too when route_pointer decides whether the
// capture ends.
constexpr unsigned kAnyButtonMask = Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

}  // namespace

// Lives for one load only: it applies the description to the form, collects references to
// components as fixups, and resolves them only after every component has been created.
class DescriptionLoader : public Loader {
 public:
  explicit DescriptionLoader(Form& form) : form_(form) {}

  // Looks the handler up by name and accepts it only if it was published with the NotifyEvent
  // signature; bad_value never returns, so nothing is returned after it.
  NotifyEvent notify_event(const Property& p) override {
    const auto* m = method(p);
    if (const auto* e = std::get_if<NotifyEvent>(m)) return *e;
    bad_value(p, "handler " + p.value.text + " has the wrong parameters");
  }

  MouseEvent mouse_event(const Property& p) override {
    const auto* m = method(p);
    if (const auto* e = std::get_if<MouseEvent>(m)) return *e;
    bad_value(p, "handler " + p.value.text + " has the wrong parameters");
  }

  // The picture kind is chosen by the resource name's extension; a decoder's exception is rethrown
  // through bad_value so the message names the line and the property.
  Bitmap picture(const Property& p) override {
    const std::string& name = string_value(p, *this);
    const Resource* r = find_resource(name);
    if (r == nullptr) bad_value(p, "no picture resource " + name);
    try {
      if (ends_with(name, ".jpg") || ends_with(name, ".jpeg")) return decode_jpeg(r->data, r->size);
      if (ends_with(name, ".bmp")) return decode_bmp(r->data, r->size);
      if (ends_with(name, ".png")) return decode_png(r->data, r->size);
    } catch (const std::exception& e) {
      bad_value(p, e.what());
    }
    bad_value(p, "unknown picture kind " + name);
  }

  // Only records the reference; the target may be described further down, so it is looked up at
  // the end of load().
  void refer(const Property& p, std::function<bool(Component*)> assign) override {
    fixups_.push_back({p, std::move(assign)});
  }

  // Order matters: form properties first, then the component tree, then the fixups once every name
  // exists, and the published fields last, each of which must find a component by that name whose
  // type its dynamic_cast accepts. A component with no published field is simply kept.
  void load(const ObjectDescription& root) {
    if (root.class_name != form_.class_name()) {
      throw std::runtime_error("window description is for " + root.class_name + ", not " + form_.class_name());
    }
    form_.set_name(root.name);
    apply(form_, root);
    for (const auto& child : root.children) create(*child, form_);
    // Worked: a reference to a component described further down was stored by refer() and resolves
    // now; a name that matches nothing, or a component of a class that assign rejects, ends the
    // load.
    for (auto& f : fixups_) {
      const std::string& target = ident_value(f.property, *this);
      Component* c = form_.find_component(target);
      if (c == nullptr || !f.assign(c)) bad_value(f.property, "no fitting component " + target);
    }
    for (const auto& [name, bind] : form_.fields_) {
      Component* c = form_.find_component(name);
      if (c == nullptr || !bind(c)) {
        throw std::runtime_error("window description has no fitting component " + name + " for " + form_.class_name());
      }
    }
  }

 private:
  struct Fixup {
    Property property;
    std::function<bool(Component*)> assign;
  };

  // Every handler name must be one the form published; the returned pointer points into methods_,
  // which does not change during loading.
  const std::variant<NotifyEvent, MouseEvent>* method(const Property& p) {
    const std::string& name = ident_value(p, *this);
    const auto it = form_.methods_.find(name);
    if (it == form_.methods_.end()) bad_value(p, "no published handler " + name);
    return &it->second;
  }

  // Any property the component's class does not know aborts the load rather than being skipped.
  void apply(Component& c, const ObjectDescription& d) {
    for (const auto& p : d.properties) {
      if (!c.set_property(p, *this)) bad_value(p, "no such property of " + d.class_name);
    }
  }

  void create(const ObjectDescription& d, Component& container) {
    // The form owns every component, whatever container it is described in, so all names share one
    // flat list in the form; the duplicate check below relies on that.
    auto made = create_component(d.class_name, &form_);
    if (!made) {
      throw std::runtime_error("window description, line " + std::to_string(d.line) + ": unknown class " +
                               d.class_name);
    }
    if (form_.find_component(d.name) != nullptr) {
      throw std::runtime_error("window description, line " + std::to_string(d.line) + ": duplicate name " + d.name);
    }
    made->set_name(d.name);
    Component* c = form_.insert(std::move(made));
    // A control must be a direct child of the form and gets it as parent; an action must sit
    // inside an action list and is added to it; any other class is accepted in any container.
    // Properties are applied only after this, so set_property already sees the parent or list.
    if (auto* control = dynamic_cast<Control*>(c)) {
      if (&container != &form_) {
        throw std::runtime_error("window description, line " + std::to_string(d.line) + ": " + d.name +
                                 " must lie on the form");
      }
      control->set_parent(&form_);
    } else if (auto* action = dynamic_cast<Action*>(c)) {
      auto* list = dynamic_cast<ActionList*>(&container);
      if (list == nullptr) {
        throw std::runtime_error("window description, line " + std::to_string(d.line) + ": " + d.name +
                                 " must lie in an action list");
      }
      action->set_action_list(list);
      list->add(action);
    }
    apply(*c, d);
    // Children are created after their parent's properties are set, depth first, so they are
    // inserted in description order behind their parent.
    for (const auto& child : d.children) create(*child, *c);
  }

  Form& form_;
  std::vector<Fixup> fixups_;
};

// A form has no owner; it owns all its components itself.
Form::Form(Application& application, std::string class_name)
    : Component(nullptr), application_(application), class_name_(std::move(class_name)) {}

// Frees X resources only when a window was created and the display is still open.
Form::~Form() {
  if (window_ != 0 && application_.display() != nullptr) {
    if (gc_ != nullptr) XFreeGC(application_.display(), gc_);
    XDestroyWindow(application_.display(), window_);
  }
}

void Form::load_description() {
  std::string resource = class_name_;
  // Converting through unsigned char keeps std::toupper defined for bytes above 127.
  for (char& ch : resource) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const Resource* r = find_resource(resource);
  if (r == nullptr) throw std::runtime_error("no window description resource " + resource);
  load_description(std::string_view(reinterpret_cast<const char*>(r->data), r->size));
}

void Form::load_description(std::string_view text) {
  const auto root = parse_form_description(text);
  // The loader is a temporary; its fixups are resolved inside load() and are gone afterwards.
  DescriptionLoader(*this).load(*root);
  // loaded() runs on each component only after all fields and references are bound; then alClient
  // controls are sized to the designed client area before any scaling.
  for (const auto& c : components()) c->loaded();
  realign();
  // Without a display the screen is taken as 96 dots per inch.
  const int screen_ppi = application_.display() != nullptr ? application_.screen_pixels_per_inch() : 96;
  drag_threshold_ = kDragThreshold;
  // Worked: a form designed at 96 dpi on a 144 dpi screen goes through scale_by(144, 96), so a 400
  // pixel wide client area becomes 600, and the drag threshold becomes mul_div(4, 144, 96) = 6.
  if (scaled_ && screen_ppi != pixels_per_inch_) {
    scale_by(screen_ppi, pixels_per_inch_);
    // At more dots per inch the same small slip of the hand covers more
    // pixels: the threshold grows with the window.
    drag_threshold_ = mul_div(kDragThreshold, screen_ppi, pixels_per_inch_);
  }
}

// Recognises the form's own properties; returning false for any other name makes the loader report
// it as unknown.
bool Form::set_property(const Property& p, Loader& loader) {
  const std::string& n = p.name;
  if (n == "Left") {
    // The designed position is used only for poDesigned in show().
    design_left_ = static_cast<int>(int_value(p, loader));
  } else if (n == "Top") {
    design_top_ = static_cast<int>(int_value(p, loader));
  } else if (n == "ClientWidth" || n == "Width") {
    // Without a frame the outer and the client size are one.
    client_width_ = static_cast<int>(int_value(p, loader));
  } else if (n == "ClientHeight" || n == "Height") {
    client_height_ = static_cast<int>(int_value(p, loader));
  } else if (n == "Caption") {
    caption_ = string_value(p, loader);
  } else if (n == "BorderStyle") {
    static const std::map<std::string, BorderStyle> v = {
        {"bsNone", BorderStyle::bsNone},     {"bsSingle", BorderStyle::bsSingle},
        {"bsSizeable", BorderStyle::bsSizeable}, {"bsDialog", BorderStyle::bsDialog},
        {"bsToolWindow", BorderStyle::bsToolWindow}, {"bsSizeToolWin", BorderStyle::bsSizeToolWin}};
    const auto it = v.find(ident_value(p, loader));
    if (it == v.end()) loader.bad_value(p, "unknown border style");
    border_style_ = it->second;
  } else if (n == "FormStyle") {
    const std::string& v = ident_value(p, loader);
    if (v == "fsNormal") {
      form_style_ = FormStyle::fsNormal;
    } else if (v == "fsStayOnTop") {
      form_style_ = FormStyle::fsStayOnTop;
    } else {
      loader.bad_value(p, "only fsNormal and fsStayOnTop are offered");
    }
  } else if (n == "Position") {
    const std::string& v = ident_value(p, loader);
    if (v == "poDesigned") {
      position_ = Position::poDesigned;
    } else if (v == "poScreenCenter") {
      position_ = Position::poScreenCenter;
    } else if (v == "poDesktopCenter") {
      position_ = Position::poDesktopCenter;
    } else {
      loader.bad_value(p, "unknown position");
    }
  } else if (n == "Color") {
    color_ = color_value(p, loader);
  } else if (n == "Font.Charset") {
    font_.charset = ident_value(p, loader);
  } else if (n == "Font.Color") {
    font_.color = color_value(p, loader);
  } else if (n == "Font.Height") {
    font_.height = static_cast<int>(int_value(p, loader));
  } else if (n == "Font.Name") {
    font_.name = string_value(p, loader);
  } else if (n == "Font.Style") {
    if (p.value.kind != PropertyValue::Kind::Set) loader.bad_value(p, "a set is expected");
    font_.style = p.value.set;
  } else if (n == "PixelsPerInch") {
    // Checked after the store; the value later serves as the divisor in mul_div.
    pixels_per_inch_ = static_cast<int>(int_value(p, loader));
    if (pixels_per_inch_ <= 0) loader.bad_value(p, "must be positive");
  } else if (n == "TextHeight") {
    text_height_ = static_cast<int>(int_value(p, loader));
  } else if (n == "Scaled") {
    scaled_ = bool_value(p, loader);
  } else if (n == "OldCreateOrder") {
    // The value is still read so that a wrong kind is reported as for any other property.
    bool_value(p, loader);  // creation order of events; this library has one order
  } else {
    return false;
  }
  return true;
}

// Every alClient control is made to cover the whole client area; several such controls overlap,
// and the later one wins both the drawing and the hit test.
void Form::realign() {
  for (const auto& c : components()) {
    auto* control = dynamic_cast<Control*>(c.get());
    if (control != nullptr && control->align() == Control::Align::alClient) {
      control->set_bounds(0, 0, client_width_, client_height_);
    }
  }
}

// Scales the client size and each control's position and size by m/d with rounding, then realigns
// so alClient controls match the rounded client size rather than their own separately rounded
// bounds.
void Form::scale_by(int m, int d) {
  client_width_ = mul_div(client_width_, m, d);
  client_height_ = mul_div(client_height_, m, d);
  for (const auto& c : components()) {
    if (auto* control = dynamic_cast<Control*>(c.get())) {
      const Rect b = control->bounds();
      control->set_bounds(mul_div(b.left, m, d), mul_div(b.top, m, d), mul_div(b.width(), m, d),
                          mul_div(b.height(), m, d));
    }
  }
  realign();
}

void Form::show() {
  Display* d = application_.display();
  if (d == nullptr) throw std::runtime_error("the application has no display");
  // A second show() only raises the existing window.
  if (window_ != 0) {
    XMapRaised(d, window_);
    return;
  }
  const int screen = DefaultScreen(d);
  int left = design_left_;
  int top = design_top_;
  if (position_ != Position::poDesigned) {
    // The screen is the monitor that the user sees first; the desktop
    // spans every monitor.
    const platform::Area area = position_ == Position::poScreenCenter ? platform::primary_monitor(d, screen)
                                                                      : platform::whole_screen(d, screen);
    // Worked: a 400 pixel wide form on an area 1920 wide starting at 0 gets left = 760; a form
    // larger than the area gets an offset left of the area's edge.
    left = area.left + (area.width - client_width_) / 2;
    top = area.top + (area.height - client_height_) / 2;
  }
  XSetWindowAttributes attrs{};
  attrs.background_pixmap = None;  // we paint every pixel; no flash of a background colour
  attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask |
                     LeaveWindowMask | StructureNotifyMask | VisibilityChangeMask;
  // Border width 0, with the default depth and visual, which put_image also assumes.
  window_ = XCreateWindow(d, RootWindow(d, screen), left, top, static_cast<unsigned>(client_width_),
                          static_cast<unsigned>(client_height_), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixmap | CWEventMask, &attrs);
  // The GC serves only XPutImage in put_image.
  gc_ = XCreateGC(d, window_, 0, nullptr);

  // The taskbar lists this window, so it carries the application's title,
  // as the application's own taskbar button does on Windows.
  const bool main = application_.main_form() == this;
  platform::set_titles(d, window_, main && !application_.title().empty() ? application_.title() : caption_);

  XClassHint class_hint;
  // The class hint's name is the lowercased title (or class name) and its class the same text
  // unchanged; both strings outlive XSetClassHint, which reads them during the call.
  std::string res_name = application_.title().empty() ? class_name_ : application_.title();
  std::string res_class = res_name;
  for (char& ch : res_name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  class_hint.res_name = res_name.data();
  class_hint.res_class = res_class.data();
  XSetClassHint(d, window_, &class_hint);

  XSizeHints* size = XAllocSizeHints();
  // Min and max equal the size, so a window manager that honours the hints keeps the window from
  // being resized; StaticGravity makes x and y mean the client area's corner, not the frame's.
  size->flags = USPosition | PPosition | PSize | PMinSize | PMaxSize | PWinGravity;
  size->x = left;
  size->y = top;
  size->width = size->min_width = size->max_width = client_width_;
  size->height = size->min_height = size->max_height = client_height_;
  size->win_gravity = StaticGravity;
  XWMHints* wm = XAllocWMHints();
  wm->flags = InputHint | StateHint;
  wm->input = True;
  wm->initial_state = NormalState;
  // Also sets WM_CLIENT_MACHINE, which window managers need to use _NET_WM_PID.
  XSetWMProperties(d, window_, nullptr, nullptr, nullptr, 0, size, wm, nullptr);
  XFree(size);
  XFree(wm);

  // Registering WM_DELETE_WINDOW makes the window manager's close button send the ClientMessage
  // that handle_event turns into close().
  wm_delete_window_ = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, window_, &wm_delete_window_, 1);
  // Xlib takes format 32 property data as an array of long, hence the long copy of the pid.
  const long pid = static_cast<long>(getpid());
  XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  const Atom normal = XInternAtom(d, "_NET_WM_WINDOW_TYPE_NORMAL", False);
  XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&normal), 1);
  if (border_style_ == BorderStyle::bsNone) platform::request_no_decorations(d, window_);
  if (form_style_ == FormStyle::fsStayOnTop) platform::request_stay_on_top(d, window_);
  const Bitmap& icon = application_.icon();
  if (!icon.empty()) platform::set_icon(d, window_, icon.width, icon.height, icon.pixels);

  // Defines the default cursor before the window is mapped.
  update_cursor();
  left_ = left;
  top_ = top;
  map_at_position();
  // Makes dirty() true so the first paint happens once the window exists.
  dirty_ = true;
}

// Records when the map was asked for so that check_mapped can tell how long it has gone
// unanswered.
void Form::map_at_position() {
  Display* d = application_.display();
  map_requested_ = std::chrono::steady_clock::now();
  XMapRaised(d, window_);
  // Some window managers place a new window themselves; the description
  // asks for this position.
  XMoveWindow(d, window_, left_, top_);
}

void Form::check_mapped() {
  constexpr auto kPatience = std::chrono::seconds(1);
  // Does nothing until a shown window has waited a full second without MapNotify; each retry
  // restarts that second.
  if (!waiting_for_map() || std::chrono::steady_clock::now() - map_requested_ < kPatience) return;
  map_at_position();
}

// Runs its body once; the window is only unmapped here and is destroyed with the form.
void Form::close() {
  if (closed_) return;
  closed_ = true;
  Display* d = application_.display();
  if (window_ != 0 && d != nullptr) {
    // A caption drag in progress is abandoned before the window goes away.
    caption_drag_.abandon();
    XUnmapWindow(d, window_);
    XFlush(d);
  }
  // Closing the main form ends the application; other forms just disappear.
  if (application_.main_form() == this) application_.terminate();
}

Control* Form::control_at(int x, int y) const {
  const auto& list = components();
  // Searches from the back because later components are painted over earlier ones, so the topmost
  // visible, enabled control under the point wins.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    auto* control = dynamic_cast<Control*>(it->get());
    if (control != nullptr && control->visible() && control->enabled() && control->bounds().contains(x, y)) {
      return control;
    }
  }
  return nullptr;
}

void Form::set_hover(Control* control) {
  // Calls leave on the old control before enter on the new one, so at most one control holds the
  // mouse-in state.
  if (control == hover_) return;
  if (hover_ != nullptr) hover_->mouse_leave();
  hover_ = control;
  if (hover_ != nullptr) hover_->mouse_enter();
  update_cursor();
}

void Form::update_cursor() {
  Display* d = application_.display();
  if (window_ == 0 || d == nullptr) return;
  // Cached: cursor_set_ makes the first call define the cursor even for Default, and later calls
  // reach X only when the wanted cursor changes.
  const Cursor wanted = hover_ != nullptr ? hover_->cursor() : Cursor::Default;
  if (cursor_set_ && wanted == shown_cursor_) return;
  unsigned shape = XC_left_ptr;
  switch (wanted) {
    case Cursor::HandPoint: shape = XC_hand2; break;
    case Cursor::IBeam: shape = XC_xterm; break;
    case Cursor::Cross: shape = XC_crosshair; break;
    case Cursor::SizeAll: shape = XC_fleur; break;
    case Cursor::Default:
    case Cursor::Arrow: shape = XC_left_ptr; break;
  }
  const ::Cursor cursor = XCreateFontCursor(d, shape);
  XDefineCursor(d, window_, cursor);
  // The window keeps its cursor after the handle is freed; X frees the cursor only once nothing
  // uses it.
  XFreeCursor(d, cursor);
  shown_cursor_ = wanted;
  cursor_set_ = true;
}

void Form::release_capture() {
  capture_ = nullptr;
  if (application_.display() != nullptr) platform::release_capture(application_.display());
}

void Form::send_caption_press() {
  Display* d = application_.display();
  if (window_ == 0 || d == nullptr) return;
  // Uses the press recorded by route_pointer, so it acts on the most recent ButtonPress the form
  // saw.
  caption_drag_.press(d, window_, last_press_, drag_threshold_);
}

void Form::route_pointer(XEvent& event) {
  switch (event.type) {
    case ButtonPress: {
      // Recorded before the button check, so even a wheel press becomes the last press.
      last_press_ = {event.xbutton.x_root, event.xbutton.y_root, event.xbutton.button, event.xbutton.time};
      MouseButton button;
      if (!mouse_button_of(event.xbutton.button, button)) return;
      // While a control holds the capture, a press goes to it even outside its bounds.
      Control* target = capture_ != nullptr ? capture_ : control_at(event.xbutton.x, event.xbutton.y);
      if (target == nullptr) return;
      capture_ = target;
      const Rect b = target->bounds();
      // X reports the state from before the press, so the pressed button's own mask is missing;
      // only a left press adds its flag here. Coordinates are made relative to the control's
      // top-left corner.
      target->mouse_down(button, shift_of(event.xbutton.state) | (button == MouseButton::Left ? ssLeft : 0u),
                         event.xbutton.x - b.left, event.xbutton.y - b.top);
      return;
    }
    case MotionNotify: {
      if (capture_ != nullptr) {
        const Rect b = capture_->bounds();
        // Moves go only to the captured control, in its own coordinates, and the hover does not
        // change meanwhile.
        capture_->mouse_move(shift_of(event.xmotion.state), event.xmotion.x - b.left, event.xmotion.y - b.top);
      } else {
        set_hover(control_at(event.xmotion.x, event.xmotion.y));
      }
      return;
    }
    case ButtonRelease: {
      MouseButton button;
      if (!mouse_button_of(event.xbutton.button, button)) return;
      Control* target = capture_;
      // The release state still contains the released button. Worked: with left held and right
      // pressed then released, state holds Button1Mask | Button3Mask, released is Button3Mask,
      // Button1Mask remains, so the capture stays until left goes up too.
      const unsigned released = Button1Mask << (event.xbutton.button - 1);
      if ((event.xbutton.state & kAnyButtonMask & ~released) == 0) capture_ = nullptr;
      if (target != nullptr) {
        const Rect b = target->bounds();
        target->mouse_up(button, shift_of(event.xbutton.state), event.xbutton.x - b.left, event.xbutton.y - b.top);
      }
      // The mouse_up handler may have closed the form; only an open form with no capture picks the
      // hover again.
      if (!closed_ && capture_ == nullptr) set_hover(control_at(event.xbutton.x, event.xbutton.y));
      return;
    }
    case EnterNotify:
      if (capture_ == nullptr) set_hover(control_at(event.xcrossing.x, event.xcrossing.y));
      return;
    case LeaveNotify:
      // Only a normal crossing clears the hover; crossings caused by grabs keep it.
      if (capture_ == nullptr && event.xcrossing.mode == NotifyNormal) set_hover(nullptr);
      return;
    default:
      return;
  }
}

void Form::handle_event(XEvent& event) {
  // A closed form ignores events; the caption drag gets the first look and consumes the events it
  // needs.
  if (closed_) return;
  if (caption_drag_.handle(event)) return;
  Display* d = application_.display();
  switch (event.type) {
    case Expose:
      // Only the last Expose of a series marks the form dirty, since paint redraws the whole
      // window anyway.
      if (event.xexpose.count == 0) dirty_ = true;
      break;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
      route_pointer(event);
      break;
    case VisibilityNotify:
      // An EWMH window manager keeps a stay-on-top window above others;
      // without one (or under one that knows no such place), the window
      // raises itself whenever an ordinary window covers it.
      if (form_style_ == FormStyle::fsStayOnTop && event.xvisibility.state != VisibilityUnobscured &&
          !platform::window_manager_running(d) && platform::covered_by_ordinary_window(d, window_)) {
        XRaiseWindow(d, window_);
      }
      break;
    case MapNotify:
      // Once set, waiting_for_map is false and check_mapped stops retrying.
      mapped_once_ = true;
      break;
    case ClientMessage:
      // data.l is read only for a 32-bit format message.
      if (event.xclient.format == 32 && static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window_) close();
      break;
    default:
      break;
  }
}

void Form::paint() {
  if (window_ == 0) return;
  // Cleared before painting so that an invalidate made while controls paint asks for another
  // paint.
  dirty_ = false;
  // A fresh canvas the size of the client area on each paint; the form paints every pixel.
  Canvas canvas(client_width_, client_height_);
  paint_to(canvas);
  put_image(canvas);
}

void Form::paint_to(Canvas& canvas) {
  // Starts from the whole canvas and the form's colour, then paints each visible control in list
  // order, clipped to its bounds with the origin at its corner, so a control paints in its own
  // coordinates and cannot draw outside itself.
  canvas.set_clip({0, 0, canvas.width(), canvas.height()});
  canvas.set_origin(0, 0);
  canvas.fill_rect({0, 0, client_width_, client_height_}, color_);
  for (const auto& c : components()) {
    auto* control = dynamic_cast<Control*>(c.get());
    if (control == nullptr || !control->visible()) continue;
    const Rect b = control->bounds();
    canvas.set_clip(b);
    canvas.set_origin(b.left, b.top);
    control->paint(canvas);
  }
}

void Form::put_image(const Canvas& canvas) {
  Display* d = application_.display();
  const int screen = DefaultScreen(d);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  // A zero-sized form puts nothing, and XCreateImage is never asked for an empty image.
  if (canvas.width() == 0 || canvas.height() == 0) return;
  XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(canvas.width()), static_cast<unsigned>(canvas.height()), 32, 0);
  if (image == nullptr) return;
  // bytes_per_line can exceed width times bytes per pixel, so the buffer is sized from it;
  // XDestroyImage later frees this buffer with the image.
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * image->height));
  if (image->data == nullptr) {
    XDestroyImage(image);
    return;
  }
  const auto& px = canvas.pixels();
  // The canvas holds 0x00RRGGBB words; a 32-bit image with these masks in LSBFirst order has the
  // same bytes, so each row is copied whole to its padded offset.
  const bool direct = image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
                      image->blue_mask == 0xFF && image->byte_order == LSBFirst;
  if (direct) {
    for (int y = 0; y < canvas.height(); ++y) {
      std::memcpy(image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  &px[static_cast<std::size_t>(y) * canvas.width()], static_cast<std::size_t>(canvas.width()) * 4);
    }
  } else {
    // Any other true-colour layout: place each channel by its mask.
    auto place = [](std::uint32_t value8, unsigned long mask) -> unsigned long {
      // Finds the mask's lowest set bit and its width, then widens or narrows the 8-bit channel to
      // that width. Worked: for a red mask 0xF800, shift is 11 and bits 5, so 0xFF becomes 0x1F
      // and then 0xF800.
      if (mask == 0) return 0;
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      int bits = 0;
      while (((mask >> (shift + bits)) & 1) != 0) ++bits;
      const unsigned long v = bits >= 8 ? (static_cast<unsigned long>(value8) << (bits - 8)) : (value8 >> (8 - bits));
      return (v << shift) & mask;
    };
    for (int y = 0; y < canvas.height(); ++y) {
      for (int x = 0; x < canvas.width(); ++x) {
        const std::uint32_t c = canvas.pixel(x, y);
        // The general path costs one XPutPixel call per pixel.
        XPutPixel(image, x, y,
                  place((c >> 16) & 0xFF, image->red_mask) | place((c >> 8) & 0xFF, image->green_mask) |
                      place(c & 0xFF, image->blue_mask));
      }
    }
  }
  // Copies the whole canvas to the window's top-left corner in one request.
  XPutImage(d, window_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(canvas.width()),
            static_cast<unsigned>(canvas.height()));
  XDestroyImage(image);
}

}  // namespace ui
