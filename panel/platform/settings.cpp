/*
 * Keeps the panel's settings as one JSON object on disk through a custom QSettings format.
 * QSettings calls read_json when it loads the file and write_json when it syncs, and these convert
 * between JSON values and QVariants in both directions. Settings places the in-memory defaults
 * beneath the stored values and adds typed reads on top of value().
 */
#include "panel/platform/settings.h"

#include <QDir>
#include <QStandardPaths>
#include <cmath>

#include "panel/json_read.h"

namespace qv::panel {
namespace {

// An unsigned number above INT64_MAX becomes a double so it is not wrapped; for example
// 18446744073709551615 arrives as a double. JSON null and any other kind become an invalid
// QVariant.
QVariant to_variant(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return QVariant(v.get<bool>());
    case Json::value_t::number_integer:
      return QVariant(static_cast<qlonglong>(v.get<std::int64_t>()));
    case Json::value_t::number_unsigned: {
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return QVariant(static_cast<qlonglong>(u));
      return QVariant(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return QVariant(v.get<double>());
    case Json::value_t::string:
      return QVariant(QString::fromStdString(v.get<std::string>()));
    case Json::value_t::array: {
      QVariantList list;
      for (const Json& e : v) list.append(to_variant(e));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (auto it = v.begin(); it != v.end(); ++it) {
        map.insert(QString::fromStdString(it.key()), to_variant(it.value()));
      }
      return map;
    }
    default:
      return QVariant();
  }
}

// Every listed integer type is written as int64; UInt always fits. NaN and infinities become null
// because JSON cannot hold them. Types not listed here are written as null.
Json to_json(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Short:
    case QMetaType::Long:
      return static_cast<std::int64_t>(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
      const double d = v.toDouble();
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case QMetaType::QString:
      return v.toString().toStdString();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      Json list = Json::array();
      for (const QVariant& e : v.toList()) list.push_back(to_json(e));
      return list;
    }
    case QMetaType::QVariantMap: {
      Json obj = Json::object();
      const QVariantMap map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) obj[it.key().toStdString()] = to_json(*it);
      return obj;
    }
    default:
      return nullptr;
  }
}

// An empty or whitespace-only file reads as an empty store rather than a failure. Parsing with
// exceptions off yields a discarded value on bad JSON. Returning false for that, or for a
// top-level value that is not an object, makes QSettings report a format error.
bool read_json(QIODevice& device, QSettings::SettingsMap& map) {
  const QByteArray bytes = device.readAll();
  if (bytes.trimmed().isEmpty()) return true;
  Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    map.insert(QString::fromStdString(it.key()), to_variant(it.value()));
  }
  return true;
}

// The write counts as successful only when every byte of the two-space-indented text, with its
// trailing newline, reaches the device.
bool write_json(QIODevice& device, const QSettings::SettingsMap& map) {
  Json doc = Json::object();
  for (auto it = map.begin(); it != map.end(); ++it) doc[it.key().toStdString()] = to_json(*it);
  const std::string text = doc.dump(2) + "\n";
  return device.write(text.data(), static_cast<qint64>(text.size())) ==
         static_cast<qint64>(text.size());
}

}  // namespace

QSettings::Format Settings::jsonFormat() {
  // The function-local static registers the format once, on the first call, even when several
  // threads call at the same time.
  static const QSettings::Format format = QSettings::registerFormat("json", read_json, write_json);
  return format;
}

Settings::Settings(const QString& path)
    : store_(std::make_unique<QSettings>(path, jsonFormat())) {}

std::unique_ptr<Settings> Settings::standard() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // When Qt reports no configuration location, the file goes under ~/.config.
  if (folder.isEmpty()) folder = QDir::homePath() + "/.config";
  return std::make_unique<Settings>(folder + "/Quorvane/Quorvane.json");
}

void Settings::registerDefaults(const QVariantMap& defaults) {
  // A key registered again replaces its earlier default.
  for (auto it = defaults.begin(); it != defaults.end(); ++it) defaults_.insert(it.key(), *it);
}

QVariant Settings::value(const QString& key) const {
  if (store_->contains(key)) return store_->value(key);
  return defaults_.value(key);
}

bool Settings::contains(const QString& key) const { return store_->contains(key); }

void Settings::setValue(const QString& key, const QVariant& value) { store_->setValue(key, value); }

void Settings::remove(const QString& key) { store_->remove(key); }

void Settings::sync() { store_->sync(); }

bool Settings::boolValue(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) return v.toLongLong() != 0;
  // NaN compares unequal to 0, so it needs its own check to read as false.
  if (v.typeId() == QMetaType::Double) return v.toDouble() != 0 && !std::isnan(v.toDouble());
  return false;
}

qint64 Settings::integerValue(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int) return v.toLongLong();
  if (v.typeId() == QMetaType::Double) {
    // A double is judged by integral_value; when that gives no answer, the read is 0.
    const std::optional<std::int64_t> n = integral_value(Json(v.toDouble()));
    return n.value_or(0);
  }
  return 0;
}

std::optional<QString> Settings::textValue(const QString& key) const {
  const QVariant v = value(key);
  // Only a stored or default text counts; numbers are not turned into text.
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

}  // namespace qv::panel
