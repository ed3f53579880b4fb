// The panel's user defaults: one store of named values in a JSON file (a QSettings format that this
// module registers, so booleans, whole numbers, texts and maps keep their types across restarts),
// plus defaults registered in memory at launch that answer for keys the store does not hold.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>

namespace qv::panel {

class Settings {
 public:
  // The store in the JSON file `path` (created on the first write).
  explicit Settings(const QString& path);
  // The standard store of the panel: Quorvane.json in the user's configuration folder.
  static std::unique_ptr<Settings> standard();
  // The QSettings format that reads and writes one JSON object (registered once).
  static QSettings::Format jsonFormat();

  // Registered values answer for keys without a stored value; they are never written.
  void registerDefaults(const QVariantMap& defaults);

  // The stored value, else the registered default, else an invalid QVariant.
  QVariant value(const QString& key) const;
  bool contains(const QString& key) const;  // stored only
  void setValue(const QString& key, const QVariant& value);
  void remove(const QString& key);
  void sync();

  // Typed reads in the manner of user defaults: a boolean is true for true and for a non-zero
  // whole number; a whole number is read from an integer or a whole float in range (else 0); a
  // text only from a text.
  bool boolValue(const QString& key) const;
  qint64 integerValue(const QString& key) const;
  std::optional<QString> textValue(const QString& key) const;

  QString fileName() const { return store_->fileName(); }

 private:
  std::unique_ptr<QSettings> store_;
  QVariantMap defaults_;
};

}  // namespace qv::panel
