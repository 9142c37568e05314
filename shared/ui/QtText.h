// Conversions between the shared model's UTF-8 texts and Qt's texts.
#pragma once

#include <QString>
#include <string>

inline std::string Std(const QString& text) { return text.toStdString(); }
inline QString Q(const std::string& text) { return QString::fromStdString(text); }
