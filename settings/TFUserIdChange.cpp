/*
 * Moves the cards, fingerprints, faces and PIN of one BioStar 2 user to another, chosen by clicks
 * in a grid of users. LoadUsers fills the grid and rows_ in parallel, so a row number identifies
 * the same user in both, and the clicks record the origin and destinations as such numbers.
 * Btn_changeClick asks for confirmation and runs a Transfer: read the origin, empty it unless it
 * has just a PIN, then write to each destination. If a step fails after the origin may have been
 * emptied, the credentials held in memory are written back to it. A completed transfer updates the
 * grid from what was sent, without reading the users again.
 */
#include "TFUserIdChange.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "BS2_API_CustomTypes.h"
#include "TDM_BS2API.h"
#include "TDialogs.h"
#include "TGuard.h"
#include "QtText.h"

namespace {

using Json = nlohmann::ordered_json;

// These texts are both what the user sees and the source of the sort parameter: LoadUsers swaps
// ASC and DESC for false and true. A field name containing either word in capitals would be
// altered as well. kDefaultOrder is an index into this list, so inserting an entry can shift the
// default.
const QStringList kOrderChoices = {
    "user_id:ASC + name:ASC",
    "user_id:ASC + name:DESC",
    "user_id:DESC + name:ASC",
    "user_id:DESC + name:DESC",
    "name:ASC + user_id:ASC",
    "name:ASC + user_id:DESC",
    "name:DESC + user_id:ASC",
    "name:DESC + user_id:DESC",
    "user_group_id.name:ASC + name:ASC + user_id:ASC",
    "user_group_id.name:ASC + name:ASC + user_id:DESC",
    "user_group_id.name:ASC + name:DESC + user_id:ASC",
    "user_group_id.name:ASC + name:DESC + user_id:DESC",
};
const QStringList kHeaders = {"user_id", "name", "userGroup", "Card/Finger/Face/V.Face/Pin/Op.Level", "", ""};
// One width per grid column, in column order; LoadUsers indexes this array up to kColumnCount, so
// a new column needs an entry here and in kHeaders.
constexpr int kColumnWidths[] = {60, 160, 100, 148, 30, 0};
constexpr int kHeaderStripHeight = 32;
constexpr int kFilterWidth = 120;
constexpr int kOrderWidth = 170;
constexpr int kGridMargin = 5;
const QColor kRed(0xFF, 0x00, 0x00);

// The pictures of the selection column: a red cross for the origin ("trash-delete"), a green plus
// for a destination ("add").
QIcon MarkIcon(const QString& mark) {
  // Whatever is not the origin mark gets the plus, so the caller has to deal with an empty mark
  // itself, as SetMark does.
  QPixmap picture(16, 16);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  if (mark == TFUserIdChange::kOriginMark) {
    painter.setPen(QPen(QColor(0xB2, 0x22, 0x22), 3));
    painter.drawLine(3, 3, 13, 13);
    painter.drawLine(13, 3, 3, 13);
  } else {
    painter.setPen(QPen(QColor(0x2E, 0x8B, 0x57), 3));
    painter.drawLine(8, 2, 8, 14);
    painter.drawLine(2, 8, 14, 8);
  }
  return QIcon(picture);
}

void Colour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  // Labels draw their text with WindowText and buttons with ButtonText; setting both lets one
  // helper serve either kind.
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  widget->setPalette(palette);
}

// A failed step of a transfer: what failed, in words that carry no credential. `refused`: BioStar 2
// answered and refused, so the step changed nothing.
struct StepFailed {
  // The struct has no std::exception base, so a handler for std::exception does not catch it.
  // Btn_changeClick catches it by its own type and turns it into a runtime_error.
  QString text;
  bool refused = false;
};

// The member `name` of the origin's "User" object, or `fallback` when it is missing or null.
Json MemberOr(const Json& user, const char* name, Json fallback) {
  auto found = user.find(name);
  // Null is treated like a missing member, so the fragment built from the result holds an empty
  // array or object in place of a null.
  return found == user.end() || found->is_null() ? std::move(fallback) : *found;
}

bool ReadsTrue(const Json& value) {
  // Accepts the flag as the text "true" or as a JSON boolean. Other values, such as 1, "TRUE" or
  // null, read as false.
  return (value.is_string() && value.get<std::string>() == "true") || (value.is_boolean() && value.get<bool>());
}

// The empty form of "credentials", used both as the fallback for an origin without that member and
// to clear the origin's faces.
Json NoFaces() { return Json{{"faces", Json::array()}, {"visualFaces", Json::array()}}; }

}  // namespace

// One run of the transfer: the origin read once, its credentials kept in memory for the writes
// and for putting them back.
class TFUserIdChange::Transfer {
 public:
  // Keeps a reference to the client, which must outlive the transfer. ReadOrigin has to run before
  // any of the writes, because it fills the credentials they send.
  Transfer(TDM_BS2API& api, std::string originId, QString originShown)
      : api_(api), originId_(std::move(originId)), originShown_(std::move(originShown)) {}

  // Reads the origin and builds the bodies; a refusal, a failure or a PIN that cannot be read
  // fails before anything is written.
  void ReadOrigin() {
    TResponse response;
    TUser user;
    Json reply;
    try {
      // The raw reply is used for the credentials, not the parsed TUser, so they are passed on in
      // the JSON form in which they came.
      reply = api_.getUser(response, user, originId_);
    } catch (const TBS2Error& e) {
      // The reply may hold the credentials: only its status is told.
      throw StepFailed{"Reading user \"" + originShown_ + "\" failed (" +
                       (e.httpStatus() != 0 ? "HTTPProtocolError:" + QString::number(e.httpStatus())
                                            : QString("no readable answer")) +
                       ")."};
    } catch (const std::exception&) {
      throw StepFailed{"Reading user \"" + originShown_ + "\" failed."};
    }
    // Stored before the check, so that a refusal's own code and message are available from Last().
    last_ = response;
    auto found = reply.find("User");
    // An accepted answer without a "User" object is handled like a refusal. Fragment relies on
    // this, since it looks up members of an object.
    if (!response.ok || found == reply.end() || !found->is_object()) {
      throw StepFailed{"BioStar 2 refused reading user \"" + originShown_ + "\".", true};
    }
    credentials_ = Fragment(*found);
    // Stops here when there is nothing to give; otherwise the transfer would replace the
    // destination's own credentials with empty ones.
    if (!HasCredentials()) throw StepFailed{"User \"" + originShown_ + "\" has no credentials to move."};
  }

  // Empties the origin's credentials. Unless BioStar 2 refused that, the origin counts as emptied.
  void EmptyOrigin() {
    // Set before the call because a write that ends in an exception, such as a lost connection,
    // may still have taken effect. Just an answered refusal proves the origin unchanged and takes
    // the flag back. In the doubtful case the credentials are written back, which puts the same
    // content there again.
    emptied_ = true;
    const Json empty = {{"User",
                         {{"fingerprint_templates", Json::array()},
                          {"cards", Json::array()},
                          {"credentials", NoFaces()},
                          {"pin", ""}}}};
    try {
      Put(originId_, empty.dump(), "emptying user \"" + originShown_ + "\"");
    } catch (const StepFailed& failure) {
      if (failure.refused) emptied_ = false;
      throw;
    }
  }

  void WriteTo(const std::string& userId, const QString& shown) {
    Put(userId, Body(), "writing the credentials to user \"" + shown + "\"");
  }

  // Writes the credentials back to the origin; the line that says how that went.
  QString RestoreOrigin() {
    // Returns a line for either outcome instead of throwing, because it runs while Btn_changeClick
    // is already handling the first failure, whose text must still reach the user.
    try {
      Put(originId_, Body(), "writing them back");
      return "The credentials of user \"" + originShown_ + "\" were written back to it.";
    } catch (const StepFailed& failure) {
      return "The credentials of user \"" + originShown_ + "\" could not be written back to it: " + failure.text;
    }
  }

  bool OriginEmptied() const { return emptied_; }
  // Meaningful after ReadOrigin, which finds out whether the origin has a PIN.
  bool GivesPin() const { return givesPin_; }
  // The last answer BioStar 2 gave in this transfer (empty code and message before the first).
  const TResponse& Last() const { return last_; }

 private:
  // "fingerprint_templates", "cards", "credentials" as the origin has them (empty when missing),
  // then "pin_exists" with the origin's "pin" when it has a PIN.
  Json Fragment(const Json& origin) {
    // Also sets givesPin_, which HasCredentials and GivesPin read afterwards. An origin without a
    // PIN yields "pin_exists" as "false" and no "pin" member; one with a PIN yields "true" and the
    // PIN as read.
    Json fragment = Json::object();
    fragment["fingerprint_templates"] = MemberOr(origin, "fingerprint_templates", Json::array());
    fragment["cards"] = MemberOr(origin, "cards", Json::array());
    fragment["credentials"] = MemberOr(origin, "credentials", NoFaces());
    givesPin_ = ReadsTrue(MemberOr(origin, "pin_exists", Json()));
    if (!givesPin_) {
      fragment["pin_exists"] = "false";
      return fragment;
    }
    const Json pin = MemberOr(origin, "pin", Json());
    // The flag says there is a PIN but no text came with it. Going on would empty the origin
    // without a PIN to hand over, so this fails while nothing has been written.
    if (!pin.is_string()) throw StepFailed{"The PIN of user \"" + originShown_ + "\" cannot be read."};
    fragment["pin_exists"] = "true";
    fragment["pin"] = pin;
    return fragment;
  }

  bool HasCredentials() const {
    // Indexing a const JSON object requires the key to exist; Fragment sets all three members, so
    // this must not run before it.
    const Json& faces = credentials_["credentials"];
    auto holds = [&faces](const char* kind) { return faces.contains(kind) && !faces[kind].empty(); };
    // A "credentials" member that is not an object cannot be checked for faces, so it counts as
    // something to move.
    return givesPin_ || !credentials_["fingerprint_templates"].empty() || !credentials_["cards"].empty() ||
           !faces.is_object() || holds("faces") || holds("visualFaces");
  }

  // The same body goes to each destination and back to the origin, so a restore writes what was
  // read.
  std::string Body() const { return Json{{"User", credentials_}}.dump(); }

  void Put(const std::string& userId, const std::string& body, const QString& step) {
    TResponse response;
    try {
      // The two ways to fail are kept apart. An exception leaves `refused` false, as the outcome
      // is unknown, while an answer that is not ok sets it to true. EmptyOrigin depends on this
      // difference.
      api_.putUser(response, userId, body);
    } catch (const std::exception& e) {
      // A write's failure names the call and its status, never the body.
      throw StepFailed{"BioStar 2 did not accept " + step + ": " + Q(e.what())};
    }
    // Updated when an answer arrived; after an exception Last() still gives the previous one.
    last_ = response;
    if (!response.ok) throw StepFailed{"BioStar 2 refused " + step + ".", true};
  }

  TDM_BS2API& api_;
  std::string originId_;
  QString originShown_;
  // While the origin is emptied and the destination not yet written, this is the copy a restore
  // depends on.
  Json credentials_;
  bool givesPin_ = false;
  bool emptied_ = false;
  TResponse last_;
};

TFUserIdChange::TFUserIdChange(QWidget* parent) : QWidget(parent) {
  setObjectName("FUserChange");
  BuildControls();
  // The handlers run inside GuardedSlot, which receives the runtime_error that Btn_changeClick
  // throws after a failed transfer.
  connect(Btn_change, &QPushButton::clicked, this, GuardedSlot([this] { Btn_changeClick(); }));
  connect(Btn_Filter, &QPushButton::clicked, this, GuardedSlot([this] { Btn_FilterClick(); }));
  // Choosing another order reloads the users, which also drops the current marks.
  connect(cb_order_by, &QComboBox::currentIndexChanged, this, GuardedSlot([this] { Btn_FilterClick(); }));
  // Enter in the filter edit reloads.
  connect(E_filter, &QLineEdit::returnPressed, this, GuardedSlot([this] { Btn_FilterClick(); }));
  // The signal delivers row and then column, while SG_UsersCellClick takes the column first, so
  // the two are swapped here.
  connect(SG_Users, &QTableWidget::cellClicked, this,
          [this](int row, int column) { Guarded([&] { SG_UsersCellClick(column, row); }); });
}

void TFUserIdChange::BuildControls() {
  // The widgets below are created without a parent; adding them to this layout, or to one nested
  // in it, makes them children of the form, which then deletes them.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  L_header = new QLabel("Change User-Id [Cards + Fingerprints + Face + Pin]");
  L_header->setObjectName("L_header");
  L_header->setAlignment(Qt::AlignCenter);
  Colour(L_header, kRed);
  layout->addWidget(L_header);

  R_header = new QWidget;
  R_header->setObjectName("R_header");
  R_header->setFixedHeight(kHeaderStripHeight);
  auto* strip = new QHBoxLayout(R_header);
  strip->setContentsMargins(kGridMargin, 0, kGridMargin, 0);
  E_filter = new QLineEdit;
  E_filter->setObjectName("E_filter");
  E_filter->setFixedWidth(kFilterWidth);
  cb_order_by = new QComboBox;
  cb_order_by->setObjectName("cb_order_by");
  cb_order_by->setFixedWidth(kOrderWidth);
  Btn_Filter = new QPushButton("Refesh");
  Btn_Filter->setObjectName("Btn_Filter");
  Btn_Filter->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
  imgAplicacio = new QToolButton;
  imgAplicacio->setObjectName("imgAplicacio");
  imgAplicacio->setAutoRaise(true);
  imgAplicacio->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  Btn_change = new QPushButton("Change");
  Btn_change->setObjectName("Btn_change");
  Colour(Btn_change, kRed);
  strip->addWidget(E_filter);
  strip->addWidget(cb_order_by);
  strip->addWidget(Btn_Filter);
  strip->addWidget(imgAplicacio);
  // The stretch takes up the free width and so pushes the Change button to the right edge, away
  // from the filter controls.
  strip->addStretch(1);
  strip->addWidget(Btn_change);
  layout->addWidget(R_header);

  SG_Users = new QTableWidget(0, kColumnCount);
  SG_Users->setObjectName("SG_Users");
  SG_Users->setSelectionBehavior(QAbstractItemView::SelectRows);
  SG_Users->setSelectionMode(QAbstractItemView::SingleSelection);
  // The cells are display only: rows_ holds the data, and an edited cell would no longer agree
  // with it.
  SG_Users->setEditTriggers(QAbstractItemView::NoEditTriggers);
  SG_Users->verticalHeader()->hide();
  auto* gridBox = new QVBoxLayout;
  gridBox->setContentsMargins(kGridMargin, kGridMargin, kGridMargin, kGridMargin);
  gridBox->addWidget(SG_Users);
  layout->addLayout(gridBox, 1);
}

void TFUserIdChange::Inicialitza(TDM_BS2API* _gAPI) {
  SG_Users->setHorizontalHeaderLabels(kHeaders);
  {
    // Refilling the list and setting the index change the current entry, and each change would
    // start a reload through the connected signal. The blocker ends with this block, so the users
    // are read once, below, with the default order in place.
    const QSignalBlocker blocker(cb_order_by);
    cb_order_by->clear();
    cb_order_by->addItems(kOrderChoices);
    cb_order_by->setCurrentIndex(kDefaultOrder);
  }
  LoadUsers(_gAPI);
}

void TFUserIdChange::Btn_FilterClick() { LoadUsers(gAPI); }

void TFUserIdChange::LoadUsers(TDM_BS2API* _gAPI) {
  gAPI = _gAPI;
  // Origin and destinations are row numbers, which lose their meaning once the grid is refilled.
  // They are reset before the client check, so a null client leaves an empty grid with no
  // selection.
  sel_desti_row.clear();
  selected = kNoOrigin;
  sel_origen_row = -1;
  SG_Users->setRowCount(0);
  rows_.clear();
  for (int column = 0; column < kColumnCount; ++column) SG_Users->setColumnWidth(column, kColumnWidths[column]);
  SG_Users->setColumnHidden(SC_only_pin, true);
  if (gAPI == nullptr) return;

  QString order = cb_order_by->currentText();
  // "user_id:ASC + name:DESC" becomes "user_id:false + name:true".
  order.replace("ASC", "false").replace("DESC", "true");
  const QString filter = E_filter->text();
  try {
    TResponse response;
    TUsers users;
    gAPI->getUsersList(response, users, 1, order.toStdString());
    for (const auto& user : users.user) {
      // The filter is applied to the list received, not sent along. It matches anywhere in the id,
      // with case, or in the name, without case; an empty filter takes every user.
      if (filter.isEmpty() || Q(user->UserId()).contains(filter, Qt::CaseSensitive) ||
          Q(user->Name()).contains(filter, Qt::CaseInsensitive)) {
        AddRow(*user);
      }
    }
  } catch (const std::exception&) {
    // A failing read is silent: the grid keeps what it has.
  }
}

void TFUserIdChange::AddRow(const TUser& user) {
  // Filled by position, so the values have to follow the order of the fields in Credentials. The
  // last two are the PIN and the operator login.
  const Credentials credentials{user.CardCount(),       user.FingerprintTemplateCount(), user.FaceCount(),
                                user.VisualFaceCount(), user.PinExist() == "true",       user.PasswordExist() == "true"};
  const int row = SG_Users->rowCount();
  SG_Users->insertRow(row);
  // Appended together with the grid row, which keeps rows_[row] and grid row `row` the same user.
  // ShowCredentials and SetMark below need both this entry and the cells to exist.
  rows_.push_back({user.UserId(), Q(user.Name()), credentials});
  SG_Users->setItem(row, SC_id, new QTableWidgetItem(Q(user.UserId())));
  SG_Users->setItem(row, SC_name, new QTableWidgetItem(Q(user.Name())));
  SG_Users->setItem(row, SC_group, new QTableWidgetItem(Q(user.UserGroup().Name())));
  SG_Users->setItem(row, SC_identity, new QTableWidgetItem);
  SG_Users->setItem(row, GC_selected, new QTableWidgetItem);
  SG_Users->setItem(row, SC_only_pin, new QTableWidgetItem);
  ShowCredentials(row, credentials);
  SetMark(row, {});
}

QString TFUserIdChange::CredentialSummary(const Credentials& c) {
  // Two cards, one fingerprint, no face, one visual face and a PIN give "C.2/FG.1/FC.0/VF.1/Pin".
  QString summary = "C." + QString::number(c.cards) + "/FG." + QString::number(c.fingerprints) + "/FC." +
                    QString::number(c.faces) + "/VF." + QString::number(c.visualFaces);
  if (c.pin) summary += "/Pin";
  if (c.operatorLogin) summary += "/OL";
  return summary;
}

bool TFUserIdChange::PinOnly(const Credentials& c) {
  // The operator login is left out of the test, as it is not transferred. An origin of this kind
  // keeps its PIN and may have several destinations.
  return c.pin && c.cards == 0 && c.fingerprints == 0 && c.faces == 0 && c.visualFaces == 0;
}

void TFUserIdChange::ShowCredentials(int row, const Credentials& credentials) {
  // The record and the two cells are changed together, since PinOnly is decided from the record
  // and the user sees the cells.
  rows_[row].credentials = credentials;
  SG_Users->item(row, SC_identity)->setText(CredentialSummary(credentials));
  SG_Users->item(row, SC_only_pin)->setText(PinOnly(credentials) ? "1" : "");
}

void TFUserIdChange::SetMark(int row, const QString& mark) {
  QTableWidgetItem* cell = SG_Users->item(row, GC_selected);
  // The mark is kept as data in the cell and Mark() reads it from there; the icon is just its
  // picture.
  cell->setData(kMarkRole, mark);
  cell->setIcon(mark.isEmpty() ? QIcon() : MarkIcon(mark));
}

QString TFUserIdChange::Mark(int row) const { return SG_Users->item(row, GC_selected)->data(kMarkRole).toString(); }

QString TFUserIdChange::Shown(int row) const { return Q(rows_[row].userId) + " - " + rows_[row].name; }

void TFUserIdChange::Unmark(int row) {
  SetMark(row, {});
  // Also correct for a row that is not a destination, in which case nothing is erased.
  sel_desti_row.erase(std::remove(sel_desti_row.begin(), sel_desti_row.end(), row), sel_desti_row.end());
}

void TFUserIdChange::SG_UsersCellClick(int column, int row) {
  // Clicks elsewhere in the row select it but leave the marks alone.
  if (column != GC_selected || row < 0 || row >= SG_Users->rowCount()) return;
  const QString mark = Mark(row);
  // The first click sets the origin, the next ones destinations. With origin row 2 holding a card,
  // a click on row 5 makes it the destination and closes the choice, so row 7 is then ignored;
  // clicking row 5 again unmarks it and reopens the choice. With a PIN-only origin the choice
  // stays open and row 7 becomes a second destination.
  if (selected == kNoOrigin) {
    SetMark(row, kOriginMark);
    sel_origen_row = row;
    sel_desti_row.clear();
    selected = kOpen;
  } else if (selected == kOpen && mark.isEmpty()) {
    SetMark(row, kDestinationMark);
    sel_desti_row.push_back(row);
    selected = PinOnly(rows_[sel_origen_row].credentials) ? kOpen : kClosed;
  } else if (selected == kOpen && mark == kDestinationMark) {
    // Reached with a PIN-only origin, since another kind closes the choice at its first
    // destination.
    Unmark(row);
  } else if (selected == kOpen && row == sel_origen_row && sel_desti_row.empty()) {
    // The origin can be taken back just while no destination is marked, so there is no state with
    // destinations but no origin.
    SetMark(row, {});
    sel_origen_row = -1;
    selected = kNoOrigin;
  } else if (selected == kClosed && mark == kDestinationMark) {
    Unmark(row);
    selected = kOpen;
  }
}

QString TFUserIdChange::Question() const {
  QStringList destinations;
  for (int row : sel_desti_row) destinations << "\"" + Shown(row) + "\"";
  const QString origin = "\"" + Shown(sel_origen_row) + "\"";
  const bool pinOnly = PinOnly(rows_[sel_origen_row].credentials);
  // The text follows the same PinOnly test as the transfer, so what it says about the origin
  // matches whether EmptyOrigin will run.
  return "Move the credentials [Cards + Fingerprints + Face + Pin] of user " + origin + " to " +
         destinations.join(", ") + "?\r\n" +
         (pinOnly ? "User " + origin + " keeps its PIN." : "User " + origin + " loses them.") +
         "\r\nThe own cards, fingerprints, faces and PIN of " + destinations.join(", ") + " are replaced.";
}

void TFUserIdChange::DestinationDone(int row, const Credentials& given) {
  Credentials credentials = given;
  // The operator login is not part of what is moved, so the destination keeps its own flag in the
  // grid.
  credentials.operatorLogin = rows_[row].credentials.operatorLogin;
  ShowCredentials(row, credentials);
  Unmark(row);
}

void TFUserIdChange::TransferDone(bool originEmptied) {
  SetMark(sel_origen_row, {});
  // False for a PIN-only origin, whose row keeps its summary because nothing was taken from it.
  if (originEmptied) {
    Credentials none;
    none.operatorLogin = rows_[sel_origen_row].credentials.operatorLogin;
    ShowCredentials(sel_origen_row, none);
  }
  selected = kNoOrigin;
  sel_origen_row = -1;
  sel_desti_row.clear();
}

void TFUserIdChange::Btn_changeClick() {
  if (gAPI == nullptr || sel_origen_row < 0 || sel_desti_row.empty()) return;
  if (!Dialogs().AskYesNo(Question())) return;
  // A copy of the row, so the identity and credentials used for the whole run do not depend on
  // later changes to rows_.
  const Row origin = rows_[sel_origen_row];
  const bool pinOnly = PinOnly(origin.credentials);
  Transfer transfer(*gAPI, origin.userId, Shown(sel_origen_row));
  try {
    transfer.ReadOrigin();
    // From here until a destination is written, the credentials exist in BioStar 2 for neither
    // user, which is why the handler below can write them back.
    if (!pinOnly) transfer.EmptyOrigin();
    Credentials given = origin.credentials;
    // Taken from the reading just made, since the grid's flag dates from the last load.
    given.pin = transfer.GivesPin();
    // DestinationDone removes the row from sel_desti_row through Unmark, so looping over that
    // vector itself would invalidate the iteration.
    const std::vector<int> destinations = sel_desti_row;
    for (int row : destinations) {
      transfer.WriteTo(rows_[row].userId, Shown(row));
      DestinationDone(row, given);
    }
  } catch (const StepFailed& failure) {
    // Copied before the restore, because that write replaces the last answer, and the user should
    // see the one belonging to the failed step.
    const TResponse answer = transfer.Last();
    QString text = Q(answer.code) + "\r\n" + Q(answer.message) + "\r\n" + failure.text;
    if (transfer.OriginEmptied()) text += "\r\n" + transfer.RestoreOrigin();
    // Leaving by exception skips TransferDone, so the origin and the destinations not yet written
    // stay marked. Those already written were unmarked one by one, so another click on Change
    // covers the rest.
    throw std::runtime_error(text.toStdString());
  }
  TransferDone(!pinOnly);
}
