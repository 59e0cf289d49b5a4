// The embedded resource collection: paths, pictures and the two translation
// catalogues, read exactly as the window reads them (through ":/" paths that are
// registered before main without any call from the program).

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QResource>
#include <QStringList>
#include <QTranslator>
#include <QtEndian>
#include <QtTest>

#include <cstring>

namespace {

// Every message must be stored under this context, and each lookup below passes it.
const char kContext[] = "XSerialPortWidget";
const char kEnglishCatalogue[] = ":/translations/qt_en.qm";
const char kRussianCatalogue[] = ":/translations/qt_ru.qm";
// Must equal both the length of kCatalogue and the number of messages parsed from each catalogue
// file.
const int kMessageCount = 81;

// source is the UTF-8 lookup key; english and russian are the exact texts each catalogue must
// return for it.
struct CatalogueEntry {
    const char *source;
    const char *english;
    const char *russian;
};

// Every message both catalogues must hold, in the order of the interface texts.
const CatalogueEntry kCatalogue[] = {
    {"开始升级", "Start Upgrade", "Начать обновление"},
    {"加载文件", "Load File", "Загрузить файл"},
    {"打开串口", "Open Port", "Открыть порт"},
    {"串口号", "Port Number", "Номер порта"},
    {"数据位", "Data Bits", "Бит данных"},
    {"停止位", "Stop Bits", "Стоп-бит"},
    {"无校验", "No Parity", "Без проверки"},
    {"奇校验", "Odd Parity", "Нечётная проверка"},
    {"偶校验", "Even Parity", "Чётная проверка"},
    {"校验位", "Parity Bit", "Бит чётности"},
    {"波特率", "Baud Rate", "Скорость передачи"},
    {"单包长度", "Packet Length", "Длина одного пакета"},
    {"512字节", "512 Bytes", "512 байт"},
    {"64字节", "64 Bytes", "64 байта"},
    {"擦除", "Erase", "Стереть"},
    {"写入", "Write", "Записать"},
    {"关闭串口", "Close Port", "Закрыть порт"},
    {"打开串口失败！", "Failed to open port!", "Не удалось открыть порт!"},
    {"提示", "Notice", "Подсказка"},
    {"文档", "Document", "Документ"},
    {"选择烧录文件", "Select Firmware File", "Выбрать файл прошивки"},
    {"没有选择固件", "No firmware selected", "Прошивка не выбрана"},
    {"升级成功了", "Upgrade Successful", "Обновление прошло успешно"},
    {"升级失败", "Upgrade Failed", "Ошибка при обновлении"},
    {"停止升级", "Stop Upgrade", "Остановить обновление"},
    {"您还没有打开串口！", "You haven't opened the port yet!", "Вы ещё не открыли порт!"},
    {"您还没有选择升级文件！", "You have not selected an upgrade file!",
     "Вы не выбрали файл обновления!"},
    {"关闭烧录", "Disable Burn", "Отключить прошивку"},
    {"十六进制没输够", "Not enough hexadecimal input",
     "Недостаточно символов в шестнадцатеричном виде"},
    {"定时不能等于0", "Interval cannot be 0", "Интервал не может быть равен 0"},
    {"帮助", "Help", "Справка"},
    {"您还没有选择烧录文件", "No burn file selected", "Вы не выбрали файл прошивки"},
    {"您还没有选择烧录文件！", "No burn file selected!", "Вы не выбрали файл прошивки!"},
    {"打开烧录", "Enable Burn", "Включить прошивку"},
    {"打开烧录后，复位芯片即可自动烧录", "After enabling programming, reset the chip to auto start",
     "После включения прошивки, сбросите чип для автоматической записи"},
    {"测试文字", "Test Text", "Тестовый текст"},
    {"请先关闭定时发送数据！", "Please disable timed sending first!",
     "Пожалуйста, сначала отключите таймер передачи данных!"},
    {"请先取消自动打开烧录功能", "Please disable the auto-burn feature first",
     "Пожалуйста, сначала отключите автозапуск прошивки"},
    {"请输入0x1000（4K）为单位的地址", "Please enter an address in multiples of 0x1000 (4K)",
     "Введите адрес, кратный 0x1000 (4 КБ)"},
    {"调试工具", "Debug Tool", "Инструмент отладки"},
    {"选择自动打开后如果文件变化会自动触发打开烧录按钮",
     "When auto-open is enabled, file changes will trigger the burn button",
     "При выборе автозапуска, изменение файла автоматически активирует кнопку записи"},
    // Shown when a chosen firmware file is refused.
    {"固件文件无效：不是普通文件，或大小达到16 MiB！",
     "Invalid firmware file: not a regular file, or 16 MiB or larger!",
     "Недопустимый файл прошивки: не обычный файл или размер 16 МиБ и больше!"},
    // Why a firmware file was not loaded, and the file button's details.
    {"它是一个目录。", "It is a directory.",
     "Это каталог."},
    {"它不是普通文件（管道、设备或套接字）。", "It is not a regular file (a pipe, a device or a socket).",
     "Это не обычный файл (канал, устройство или сокет)."},
    {"文件大小达到16 MiB。", "It is 16 MiB or larger.",
     "Его размер 16 МиБ или больше."},
    {"文件不存在。", "The file does not exist.",
     "Файл не существует."},
    {"没有读取该文件的权限。", "There is no permission to read the file.",
     "Нет прав на чтение файла."},
    {"无法读取该文件。", "The file cannot be read.",
     "Файл не удаётся прочитать."},
    {"文件是空的。", "The file is empty.",
     "Файл пуст."},
    {"%1\n未加载：%2", "%1\nNot loaded: %2",
     "%1\nНе загружен: %2"},
    {"%1\n大小：%2 字节\n格式：%3\n校验值：%4", "%1\nSize: %2 bytes\nFormat: %3\nCheck value: %4",
     "%1\nРазмер: %2 байт\nФормат: %3\nКонтрольное значение: %4"},
    {"二进制", "binary",
     "двоичный"},
    {"这是ELF文件，不是固件映像。请用 objcopy -O binary 生成二进制文件，或用 objcopy -O ihex 生成HEX文件。", "This is an ELF file, not a firmware image. Make a binary file with objcopy -O binary or a HEX file with objcopy -O ihex.",
     "Это файл ELF, а не образ прошивки. Сделайте двоичный файл командой objcopy -O binary или файл HEX командой objcopy -O ihex."},
    {"第%1行不是有效的记录，或其数据与前面的数据重叠。", "Line %1 is not a valid record, or its data overlaps earlier data.",
     "Строка %1 не является правильной записью, или её данные перекрывают предыдущие."},
    {"文件没有数据或没有结束记录，可能不完整。", "The file holds no data or has no end record; it may be incomplete.",
     "В файле нет данных или нет завершающей записи: возможно, он неполон."},
    {"%1，起始地址 %2", "%1, start address %2",
     "%1, начальный адрес %2"},
    {"HEX 与 S-record 文件", "HEX and S-record files",
     "Файлы HEX и S-record"},
    {"所有文件", "All files",
     "Все файлы"},
    {"基地址命令", "the base-address command",
     "команду базового адреса"},
    {"版本命令", "the version command",
     "команду версии"},
    {"第%1个扇区（共%2个）的擦除命令", "the erase command for sector %1 of %2",
     "команду стирания сектора %1 из %2"},
    {"第%1个数据包（共%2个）", "data packet %1 of %2",
     "пакет данных %1 из %2"},
    {"最后一个命令", "the last command",
     "последнюю команду"},
    {"升级已被用户停止。", "The upgrade was stopped by the user.",
     "Обновление остановлено пользователем."},
    {"串口已关闭：设备被拔出了吗？", "The port closed: device unplugged?",
     "Порт закрылся: устройство отключено?"},
    {"串口报告错误：%1", "The port reported an error: %1",
     "Порт сообщил об ошибке: %1"},
    {"映像从0x%1开始，但设备的基地址是0x%2。", "The image starts at 0x%1 but the device's base address is 0x%2.",
     "Образ начинается с 0x%1, но базовый адрес устройства 0x%2."},
    {"设备在%2毫秒内没有回应%1。", "The device did not answer %1 within %2 ms.",
     "Устройство не ответило на %1 за %2 мс."},
    {"其间忽略的意外回复：%1个。", "Unexpected replies ignored meanwhile: %1.",
     "Пропущено неожиданных ответов за это время: %1."},
    {"设备发送的是别的数据：它是否仍在运行应用程序，或者波特率不同？",
     "The device sends something else: is it still running its application, or set to another baud rate?",
     "Устройство присылает что-то другое: может быть, на нём ещё работает приложение или задана другая скорость передачи?"},
    {"“%1”不是有效的波特率。", "'%1' is not a valid baud rate.",
     "«%1» — недопустимая скорость передачи."},
    {"没有选择串口。", "No port is chosen.",
     "Порт не выбран."},
    {"该串口不存在。", "The port does not exist.",
     "Такого порта нет."},
    {"这是一个文件，不是串口。", "This is a file, not a serial port.",
     "Это файл, а не последовательный порт."},
    {"该串口正被另一个程序使用：请先在那里关闭它。", "The port is in use by another program: close it there first.",
     "Порт занят другой программой: сначала закройте его там."},
    {"没有打开该串口的权限：它属于“%1”组。请把您的用户加入该组，然后重新登录。", "You may not open the port: it belongs to the group '%1'. Add your user to that group and log in again.",
     "Нет прав на открытие порта: он принадлежит группе «%1». Добавьте пользователя в эту группу и войдите в систему заново."},
    {"没有打开该串口的权限：只有其所有者“%1”可以打开它。", "You may not open the port: only its owner '%1' may open it.",
     "Нет прав на открытие порта: открыть его может только владелец «%1»."},
    {"升级正在进行。", "An upgrade is running.",
     "Идёт обновление."},
    {"关闭窗口会停止升级，设备上的固件只写入了一部分。", "Closing the window stops it and leaves the device's firmware only partly written.",
     "Закрытие окна остановит его, и прошивка устройства останется записанной лишь частично."},
    {"停止并关闭", "Stop and Close",
     "Остановить и закрыть"},
    {"继续升级", "Keep Upgrading",
     "Продолжить обновление"},
};
// Adding an entry without raising kMessageCount stops the build here rather than failing at run
// time.
static_assert(sizeof(kCatalogue) / sizeof(kCatalogue[0]) == kMessageCount,
              "catalogue table out of step with the message count");

// Looked up like every other text but must read the same in every language: the
// language switch compares the chosen item against the literal "English".
const char *const kUntranslated[] = {"Kelmoro", "Русский", "English", "1",      "1.5",
                                     "2",       "8",       "7",       "115200", "921600"};

// --- Reader for the compiled catalogue format --------------------------------
// Independent of QTranslator so that the count of messages and their fields are
// checked on the bytes, not through the lookup that is itself under test.

const uchar kQmMagic[16] = {0x3c, 0xb8, 0x64, 0x18, 0xca, 0xef, 0x9c, 0x95,
                            0xcd, 0x21, 0x1c, 0xbf, 0x60, 0xa1, 0xbd, 0xdd};

// Top-level block tags that parseQm acts on; blocks with any other tag are read over and ignored.
enum QmBlock : uchar { BlockMessages = 0x69, BlockLanguage = 0xa7 };

// Tags inside the messages block; FieldEnd closes one message and carries no length, and
// FieldObsolete1 carries a bare four-byte word.
enum QmField : uchar {
    FieldEnd = 1,
    FieldSourceText16 = 2,
    FieldTranslation = 3,
    FieldContext16 = 4,
    FieldObsolete1 = 5,
    FieldSourceText = 6,
    FieldContext = 7,
    FieldComment = 8,
};

// translations counts the translation fields seen for one message, null ones included.
struct QmMessage {
    QByteArray context;
    QByteArray source;
    QByteArray comment;
    int translations = 0;
};

// language keeps the raw bytes of the language block; messages fills in file order until the first
// error.
struct QmCatalogue {
    QString error;  // empty when the whole file was read
    QByteArray language;
    QVector<QmMessage> messages;
};

// A bounds-checked cursor over a buffer it does not own; the buffer must outlive the reader, and a
// failed read leaves pos_ where it was.
class ByteReader {
public:
    ByteReader(const uchar *data, quint32 size) : data_(data), size_(size) {}
    bool atEnd() const { return pos_ >= size_; }
    bool read8(uchar *out) {
        // pos_ never passes size_, so this subtraction cannot wrap and gives the number of bytes
        // still unread.
        if (size_ - pos_ < 1)
            return false;
        *out = data_[pos_++];
        return true;
    }
    // Reads big-endian, so the bytes 00 00 00 2A give 42.
    bool read32(quint32 *out) {
        if (size_ - pos_ < 4)
            return false;
        *out = qFromBigEndian<quint32>(data_ + pos_);
        pos_ += 4;
        return true;
    }
    // Comparing length with the remaining count avoids computing pos_ + length, which could
    // overflow; with 3 bytes left, a length of 0xffffffff returns false.
    bool take(quint32 length, QByteArray *out) {
        if (size_ - pos_ < length)
            return false;
        *out = QByteArray(reinterpret_cast<const char *>(data_ + pos_), int(length));
        pos_ += length;
        return true;
    }

private:
    const uchar *data_;
    quint32 size_;
    quint32 pos_ = 0;
};

// Reads one tag byte, then, for every tag but FieldEnd, a 32-bit length and its payload; FieldEnd
// appends the gathered message and starts a fresh one. Returns an empty string on success.
QString parseMessages(ByteReader in, QVector<QmMessage> *messages) {
    QmMessage current;
    bool open = false;
    while (!in.atEnd()) {
        uchar field = 0;
        // Cannot fail, since the loop has just checked atEnd.
        in.read8(&field);
        // Set by every field and cleared only by FieldEnd, so fields left after the last end mark
        // are reported.
        open = true;
        if (field == FieldEnd) {
            messages->append(current);
            current = QmMessage();
            open = false;
            continue;
        }
        quint32 length = 0;
        if (!in.read32(&length))
            return QStringLiteral("field %1 cut short").arg(field);
        // The word just read is this field's whole payload, not a length, so nothing more is
        // taken.
        if (field == FieldObsolete1)
            continue;  // four bytes of payload, already consumed
        QByteArray value;
        // A null translation is stored as length 0xffffffff without payload.
        if (!(field == FieldTranslation && length == 0xffffffffu) && !in.take(length, &value))
            return QStringLiteral("field %1 longer than the block").arg(field);
        switch (field) {
            case FieldTranslation:
                // A null translation still counts, so a message stored without text still passes
                // the count check.
                ++current.translations;
                break;
            case FieldSourceText:
            // Both encodings are stored as raw bytes, without conversion.
            case FieldSourceText16:
                current.source = value;
                break;
            case FieldContext:
            case FieldContext16:
                current.context = value;
                break;
            case FieldComment:
                current.comment = value;
                break;
            // Any other tag ends the whole parse with an error instead of being skipped.
            default:
                return QStringLiteral("unknown message field %1").arg(field);
        }
    }
    return open ? QStringLiteral("last message has no end mark") : QString();
}

// Checks the fixed 16-byte header, then walks blocks of one tag byte, a 32-bit length and a
// payload; the language block is kept, the messages block is parsed, and anything else is skipped.
QmCatalogue parseQm(const QByteArray &bytes) {
    QmCatalogue qm;
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const quint32 size = quint32(bytes.size());
    // The size test comes before memcmp, so short or empty input, such as a failed readResource,
    // is never read past its end.
    if (size < sizeof kQmMagic || memcmp(data, kQmMagic, sizeof kQmMagic) != 0) {
        qm.error = QStringLiteral("no catalogue magic");
        return qm;
    }
    // The reader starts just after the header and covers the rest of the file.
    ByteReader in(data + sizeof kQmMagic, size - quint32(sizeof kQmMagic));
    bool sawMessages = false;
    while (!in.atEnd()) {
        uchar tag = 0;
        quint32 length = 0;
        QByteArray block;
        in.read8(&tag);
        // The tag read cannot fail because the loop checked atEnd; the length and payload must
        // both fit in what remains.
        if (!in.read32(&length) || !in.take(length, &block)) {
            // The tag is printed in hex, so 0x69 appears as "block 0x69".
            qm.error = QStringLiteral("block 0x%1 runs past the end").arg(tag, 0, 16);
            return qm;
        }
        if (tag == BlockLanguage) {
            qm.language = block;
        } else if (tag == BlockMessages) {
            sawMessages = true;
            // A messages block is parsed in a reader bounded to its own payload, so a field cannot
            // run into the next block.
            qm.error = parseMessages(
                ByteReader(reinterpret_cast<const uchar *>(block.constData()), length),
                &qm.messages);
            if (!qm.error.isEmpty())
                return qm;
        }
    }
    // A file that parses cleanly but has no messages block is still an error.
    if (!sawMessages)
        qm.error = QStringLiteral("no messages block");
    return qm;
}

// Returns an empty array when the file cannot be opened, so a missing resource and an empty one
// look the same to callers.
QByteArray readResource(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

enum class Tint { Yellow, Blue, Grey };

// Rough colour classes on 0–255 channels: (230, 180, 40) is Yellow, (40, 120, 230) is Blue, and
// (150, 152, 148) is Grey; the Grey band leaves out near-black and near-white.
bool hasTint(QRgb pixel, Tint tint) {
    const int r = qRed(pixel), g = qGreen(pixel), b = qBlue(pixel);
    switch (tint) {
        case Tint::Yellow:
            return r > 200 && g > 140 && b < 110;
        case Tint::Blue:
            return b > 200 && r < 100 && g < b - 40;
        case Tint::Grey:
            return qAbs(r - g) < 10 && qAbs(g - b) < 10 && r > 90 && r < 210;
    }
    return false;
}

}  // namespace

// Needed so Tint can be a QTest data column.
Q_DECLARE_METATYPE(Tint)

class TestResources : public QObject {
    Q_OBJECT

private slots:
    // Loads both catalogues once; translations and namesAndNumbersStayUntranslated use these two
    // members rather than loading their own.
    void initTestCase();

    void pathsResolve_data();
    void pathsResolve();
    void pictures_data();
    void pictures();
    void wrongPathsDoNotResolve_data();
    void wrongPathsDoNotResolve();

    void catalogueContents_data();
    void catalogueContents();
    void translations_data();
    void translations();
    void namesAndNumbersStayUntranslated_data();
    void namesAndNumbersStayUntranslated();

private:
    QTranslator english_;
    QTranslator russian_;
};

void TestResources::initTestCase() {
    // Fails if the path is not in the embedded collection or the file is not a catalogue
    // QTranslator accepts.
    QVERIFY(english_.load(QString::fromLatin1(kEnglishCatalogue)));
    QVERIFY(russian_.load(QString::fromLatin1(kRussianCatalogue)));
}

void TestResources::pathsResolve_data() {
    QTest::addColumn<QString>("path");
    for (const char *path : {":/image/res/icon.png", ":/image/res/Switch1.png",
                             ":/image/res/switch2.png", kEnglishCatalogue, kRussianCatalogue})
        QTest::newRow(path) << QString::fromLatin1(path);
}

// Three separate routes must agree: the resource is registered, file info sees a file rather than
// a directory, and reading gives bytes.
void TestResources::pathsResolve() {
    QFETCH(QString, path);
    const QResource resource(path);
    QVERIFY2(resource.isValid(), "not in the embedded collection");
    QVERIFY(QFileInfo(path).isFile());
    QVERIFY(!readResource(path).isEmpty());
}

// side is both the width and the height in pixels, since every picture is square.
void TestResources::pictures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("side");
    QTest::addColumn<Tint>("tint");
    QTest::newRow("icon") << ":/image/res/icon.png" << 600 << Tint::Yellow;
    // A swap of the two rings would pass every size check; the colours tell them apart.
    QTest::newRow("blue ring") << ":/image/res/Switch1.png" << 200 << Tint::Blue;
    QTest::newRow("grey ring") << ":/image/res/switch2.png" << 200 << Tint::Grey;
}

void TestResources::pictures() {
    QFETCH(QString, path);
    QFETCH(int, side);
    QFETCH(Tint, tint);

    // The header itself: PNG signature, IHDR with the size, 8 bits, colour type RGBA.
    const QByteArray png = readResource(path);
    // 33 bytes is the 8-byte signature, the 4-byte chunk length, the 4-byte type, 13 bytes of IHDR
    // data and a 4-byte checksum, which covers every offset read below.
    QVERIFY(png.size() > 33);
    QVERIFY(png.startsWith(QByteArray("\x89PNG\r\n\x1a\n", 8)));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // The IHDR data starts at offset 16: width at 16, height at 20, bit depth at 24 and colour
    // type at 25.
    const auto *ihdr = reinterpret_cast<const uchar *>(png.constData()) + 16;
    QCOMPARE(qFromBigEndian<quint32>(ihdr), quint32(side));
    QCOMPARE(qFromBigEndian<quint32>(ihdr + 4), quint32(side));
    QCOMPARE(int(ihdr[8]), 8);  // bits per channel
    QCOMPARE(int(ihdr[9]), 6);  // truecolour with alpha

    const QImage loaded(path);
    QVERIFY(!loaded.isNull());
    QCOMPARE(loaded.size(), QSize(side, side));
    QVERIFY(loaded.hasAlphaChannel());

    // Converted so each scan line can be read as QRgb values, whatever format the file decoded to.
    const QImage image = loaded.convertToFormat(QImage::Format_ARGB32);
    // All four corners must be fully transparent.
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(side - 1, 0), QPoint(0, side - 1), QPoint(side - 1, side - 1)})
        QCOMPARE(qAlpha(image.pixel(corner)), 0);

    // Only fully opaque pixels are counted, so partly transparent edge pixels neither add to nor
    // dilute the colour share.
    int opaque = 0, tinted = 0;
    for (int y = 0; y < side; ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < side; ++x) {
            if (qAlpha(line[x]) != 255)
                continue;
            ++opaque;
            tinted += hasTint(line[x], tint) ? 1 : 0;
        }
    }
    // For side 200, more than 4000 of the 40000 pixels must be opaque.
    QVERIFY2(opaque > side * side / 10, "picture is almost empty");
    // Tinted pixels must be a strict majority of opaque ones: with 5000 opaque, at least 2501 must
    // match.
    QVERIFY2(tinted * 2 > opaque,
             qPrintable(QStringLiteral("%1 of %2 opaque pixels in the expected colour")
                            .arg(tinted)
                            .arg(opaque)));
}

// Resource paths are case-sensitive; each row differs from a valid path only in case or in one
// directory level.
void TestResources::wrongPathsDoNotResolve_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("blue ring lower-case") << ":/image/res/switch1.png";
    QTest::newRow("grey ring upper-case") << ":/image/res/Switch2.png";
    QTest::newRow("icon capitalised") << ":/image/res/Icon.png";
    QTest::newRow("directory capitalised") << ":/Image/res/icon.png";
    QTest::newRow("without res level") << ":/image/icon.png";
    QTest::newRow("catalogue upper-case") << ":/translations/qt_EN.qm";
}

// The resource lookup, the file system view and the image loader must all fail for the same path.
void TestResources::wrongPathsDoNotResolve() {
    QFETCH(QString, path);
    QVERIFY(!QResource(path).isValid());
    QVERIFY(!QFile::exists(path));
    QVERIFY(QImage(path).isNull());
}

void TestResources::catalogueContents_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("language");
    QTest::newRow("English") << kEnglishCatalogue << "en_US";
    QTest::newRow("Russian") << kRussianCatalogue << "ru_RU";
}

// Checks the file twice: through QTranslator for the language, and through the byte reader above
// for the count and the fields of each message.
void TestResources::catalogueContents() {
    QFETCH(QString, path);
    QFETCH(QString, language);

    QTranslator translator;
    QVERIFY(translator.load(path));
    QCOMPARE(translator.language(), language);

    const QmCatalogue qm = parseQm(readResource(path));
    QVERIFY2(qm.error.isEmpty(), qPrintable(qm.error));
    QCOMPARE(QString::fromLatin1(qm.language), language);
    // Counted on the bytes, so a message duplicated or dropped in the file shows up even when
    // lookup would still succeed.
    QCOMPARE(qm.messages.size(), kMessageCount);

    QStringList sources;
    for (const QmMessage &message : qm.messages) {
        const QString source = QString::fromUtf8(message.source);
        QCOMPARE(message.context, QByteArray(kContext));
        // A comment on a message makes it a separate entry from the same source text without one.
        QVERIFY2(message.comment.isEmpty(), qPrintable(source));
        // More than one translation would be plural forms.
        QVERIFY2(message.translations == 1, qPrintable(source));
        sources << source;
    }
    QStringList expected;
    for (const CatalogueEntry &entry : kCatalogue)
        expected << QString::fromUtf8(entry.source);
    // Both lists are sorted so the order in the file does not matter; a duplicate standing in for
    // a missing text still makes them differ.
    sources.sort();
    expected.sort();
    QCOMPARE(sources, expected);
}

void TestResources::translations_data() {
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("russian");
    int row = 0;
    // Each row name carries a running number and the source text, so every row is unique and a
    // failing one points to its entry.
    for (const CatalogueEntry &entry : kCatalogue)
        QTest::addRow("%d %s", ++row, entry.source)
            << QByteArray(entry.source) << QString::fromUtf8(entry.english)
            << QString::fromUtf8(entry.russian);
}

void TestResources::translations() {
    QFETCH(QByteArray, source);
    QFETCH(QString, english);
    QFETCH(QString, russian);
    // Compared exactly, so a changed character or an added space in a catalogue fails the row.
    QCOMPARE(english_.translate(kContext, source.constData()), english);
    QCOMPARE(russian_.translate(kContext, source.constData()), russian);
}

void TestResources::namesAndNumbersStayUntranslated_data() {
    QTest::addColumn<QByteArray>("text");
    for (const char *text : kUntranslated)
        QTest::newRow(text) << QByteArray(text);
}

void TestResources::namesAndNumbersStayUntranslated() {
    QFETCH(QByteArray, text);
    // QTranslator returns a null string when it holds no message for the text, which tells a
    // missing entry apart from an empty translation.
    QVERIFY(english_.translate(kContext, text.constData()).isNull());
    QVERIFY(russian_.translate(kContext, text.constData()).isNull());
}

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
