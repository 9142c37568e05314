/*
 * Builds the scrolling list of the settings frame and the sections in it. AddSection makes a
 * titled, hidden section for its caller to fill, AppendSection puts it into the list, and
 * SetSectionsVisible shows or hides the sections appended so far, treating LBI_bs2_api apart from
 * the rest.
 */
#include "TFAppConfig.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "TDM_BS2API.h"

namespace {

constexpr int kTitleHeight = 25;
// The frame's width: a section's title, its header button and its bottom line span it.
constexpr int kSectionWidth = 528;
constexpr int kTitleLeftMargin = 16;

void AddBottomLine(QFrame* section, int height) {
  auto* line = new QFrame(section);
  line->setObjectName(section->objectName() + "_line");
  line->setGeometry(0, height - 1, kSectionWidth, 1);
  line->setStyleSheet("background-color: rgba(0, 0, 139, 102);");
}

QLabel* AddTitle(QFrame* section, const QString& title) {
  auto* label = new QLabel(title.toUpper(), section);
  label->setObjectName(section->objectName() + "_title");
  label->setGeometry(0, 0, kSectionWidth, kTitleHeight);
  label->setContentsMargins(kTitleLeftMargin, 0, 0, 0);
  label->setStyleSheet("font-weight: bold; color: rgb(0, 128, 0);");
  return label;
}

}  // namespace

TFAppConfig::TFAppConfig(QWidget* parent) : QFrame(parent) {
  setObjectName("TFAppConfig");
  resize(528, 572);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  LB_components = new QScrollArea(this);
  LB_components->setObjectName("LB_components");
  LB_components->setWidgetResizable(true);
  LB_components->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(LB_components);
  componentsLayout_ = new QVBoxLayout(content);
  componentsLayout_->setContentsMargins(0, 0, 0, 0);
  componentsLayout_->setSpacing(0);
  componentsLayout_->addStretch(1);
  LB_components->setWidget(content);
  layout->addWidget(LB_components, 1);
  BuildBS2Section();
  CreateServicePanel();
}

// Defined here, where TDM_BS2API is a complete type: the header only declares it, and deleting
// through the unique_ptr gAPI_ needs the full class.
TFAppConfig::~TFAppConfig() = default;

QFrame* TFAppConfig::AddSection(const QString& objectName, const QString& title, int height,
                                const QString& buttonCaption, int buttonWidth,
                                std::function<void()> onClick) {
  auto* section = new QFrame(LB_components->widget());
  // The name is set before the line and the title are added, since both build their own names from
  // it.
  section->setObjectName(objectName);
  section->setFixedHeight(height);
  AddBottomLine(section, height);
  QLabel* titleLabel = AddTitle(section, title);
  if (!buttonCaption.isEmpty()) {
    auto* button = new QPushButton(buttonCaption, titleLabel);
    button->setObjectName(objectName + "_" + buttonCaption);
    auto* titleLayout = new QHBoxLayout(titleLabel);
    titleLayout->setContentsMargins(0, 2, 5, 2);
    titleLayout->addStretch(1);
    button->setFixedWidth(buttonWidth);
    titleLayout->addWidget(button);
    // An empty onClick is left unconnected, since calling an empty std::function throws.
    if (onClick) connect(button, &QPushButton::clicked, this, [onClick] { onClick(); });
  }
  section->hide();
  lbiSettings_.push_back(section);
  return section;
}

void TFAppConfig::AppendSection(QFrame* section) {
  // The layout's last entry is the stretch that keeps the sections at the top, so a new one goes
  // just before it: with two sections count() is 3 and the third goes in at index 2.
  componentsLayout_->insertWidget(componentsLayout_->count() - 1, section);
  components_.push_back(section);
}

void TFAppConfig::SetSectionsVisible(bool bs2Section, bool otherSections) {
  for (QFrame* section : components_) section->setVisible(section == LBI_bs2_api ? bs2Section : otherSections);
}
