// The settings frame: one scrolling list of sections (LB_components) above the service panel.
// The first section is the fixed BioStar 2 connection section (LBI_bs2_api); the others are
// generated at start-up by the section builders (the Factorial accounts section, one section
// per service job), each made of controls bound to settings values. The frame owns the
// program's BioStar 2 client, restores and stores the main window's placement, and decides which
// sections, the service panel and the bottom panel are visible (the access control).
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QPushButton;

class TFAppConfig : public QFrame {
  Q_OBJECT
 public:
  explicit TFAppConfig(QWidget* parent = nullptr);
  ~TFAppConfig() override;

  // A new section of the given height with its title (shown in upper case, bold, green) and,
  // when buttonCaption is not empty, a header button of that width at the title's right, named
  // <section's objectName>_<caption>, that runs onClick. The section is owned by the list,
  // recorded in lbiSettings and hidden; the caller adds its controls (at absolute positions)
  // and then calls AppendSection. objectName is the section's name ("LBI_" + value prefix).
  QFrame* AddSection(const QString& objectName, const QString& title, int height,
                     const QString& buttonCaption = {}, int buttonWidth = 0,
                     std::function<void()> onClick = {});
  // Appends a section made by AddSection to LB_components, after those already there.
  void AppendSection(QFrame* section);
  // LBI_bs2_api gets the first flag, every other section of LB_components the second.
  void SetSectionsVisible(bool bs2Section, bool otherSections);

  // The sections of LB_components in display order (LBI_bs2_api first).
  const std::vector<QFrame*>& Components() const { return components_; }
  // Every generated section in creation order (the service panel disables them as a group).
  const std::vector<QFrame*>& lbiSettings() const { return lbiSettings_; }

 protected:
  // The fixed BioStar 2 section, created by the frame and first in the list.
  QFrame* LBI_bs2_api = nullptr;

 private:
  QScrollArea* LB_components = nullptr;
  QVBoxLayout* componentsLayout_ = nullptr;
  std::vector<QFrame*> components_;
  std::vector<QFrame*> lbiSettings_;
};
