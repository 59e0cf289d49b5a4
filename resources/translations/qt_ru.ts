<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>XSerialPortWidget</name>
    <message>
        <source>开始升级</source>
        <translation>Начать обновление</translation>
    </message>
    <message>
        <source>加载文件</source>
        <translation>Загрузить файл</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Открыть порт</translation>
    </message>
    <message>
        <source>串口号</source>
        <translation>Номер порта</translation>
    </message>
    <message>
        <source>数据位</source>
        <translation>Бит данных</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Стоп-бит</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>Без проверки</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Нечётная проверка</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Чётная проверка</translation>
    </message>
    <message>
        <source>校验位</source>
        <translation>Бит чётности</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Скорость передачи</translation>
    </message>
    <message>
        <source>单包长度</source>
        <translation>Длина одного пакета</translation>
    </message>
    <message>
        <source>512字节</source>
        <translation>512 байт</translation>
    </message>
    <message>
        <source>64字节</source>
        <translation>64 байта</translation>
    </message>
    <message>
        <source>擦除</source>
        <translation>Стереть</translation>
    </message>
    <message>
        <source>写入</source>
        <translation>Записать</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Закрыть порт</translation>
    </message>
    <message>
        <source>打开串口失败！</source>
        <translation>Не удалось открыть порт!</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Подсказка</translation>
    </message>
    <message>
        <source>文档</source>
        <translation>Документ</translation>
    </message>
    <message>
        <source>选择烧录文件</source>
        <translation>Выбрать файл прошивки</translation>
    </message>
    <message>
        <source>没有选择固件</source>
        <translation>Прошивка не выбрана</translation>
    </message>
    <message>
        <source>升级成功了</source>
        <translation>Обновление прошло успешно</translation>
    </message>
    <message>
        <source>升级失败</source>
        <translation>Ошибка при обновлении</translation>
    </message>
    <message>
        <source>停止升级</source>
        <translation>Остановить обновление</translation>
    </message>
    <message>
        <source>您还没有打开串口！</source>
        <translation>Вы ещё не открыли порт!</translation>
    </message>
    <message>
        <source>您还没有选择升级文件！</source>
        <translation>Вы не выбрали файл обновления!</translation>
    </message>
    <message>
        <source>关闭烧录</source>
        <translation>Отключить прошивку</translation>
    </message>
    <message>
        <source>十六进制没输够</source>
        <translation>Недостаточно символов в шестнадцатеричном виде</translation>
    </message>
    <message>
        <source>定时不能等于0</source>
        <translation>Интервал не может быть равен 0</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Справка</translation>
    </message>
    <message>
        <source>您还没有选择烧录文件</source>
        <translation>Вы не выбрали файл прошивки</translation>
    </message>
    <message>
        <source>您还没有选择烧录文件！</source>
        <translation>Вы не выбрали файл прошивки!</translation>
    </message>
    <message>
        <source>打开烧录</source>
        <translation>Включить прошивку</translation>
    </message>
    <message>
        <source>打开烧录后，复位芯片即可自动烧录</source>
        <translation>После включения прошивки, сбросите чип для автоматической записи</translation>
    </message>
    <message>
        <source>测试文字</source>
        <translation>Тестовый текст</translation>
    </message>
    <message>
        <source>请先关闭定时发送数据！</source>
        <translation>Пожалуйста, сначала отключите таймер передачи данных!</translation>
    </message>
    <message>
        <source>请先取消自动打开烧录功能</source>
        <translation>Пожалуйста, сначала отключите автозапуск прошивки</translation>
    </message>
    <message>
        <source>请输入0x1000（4K）为单位的地址</source>
        <translation>Введите адрес, кратный 0x1000 (4 КБ)</translation>
    </message>
    <message>
        <source>调试工具</source>
        <translation>Инструмент отладки</translation>
    </message>
    <message>
        <source>选择自动打开后如果文件变化会自动触发打开烧录按钮</source>
        <translation>При выборе автозапуска, изменение файла автоматически активирует кнопку записи</translation>
    </message>
    <message>
        <source>固件文件无效：不是普通文件，或大小达到16 MiB！</source>
        <translation>Недопустимый файл прошивки: не обычный файл или размер 16 МиБ и больше!</translation>
    </message>
    <message>
        <source>它是一个目录。</source>
        <translation>Это каталог.</translation>
    </message>
    <message>
        <source>它不是普通文件（管道、设备或套接字）。</source>
        <translation>Это не обычный файл (канал, устройство или сокет).</translation>
    </message>
    <message>
        <source>文件大小达到16 MiB。</source>
        <translation>Его размер 16 МиБ или больше.</translation>
    </message>
    <message>
        <source>文件不存在。</source>
        <translation>Файл не существует.</translation>
    </message>
    <message>
        <source>没有读取该文件的权限。</source>
        <translation>Нет прав на чтение файла.</translation>
    </message>
    <message>
        <source>无法读取该文件。</source>
        <translation>Файл не удаётся прочитать.</translation>
    </message>
    <message>
        <source>文件是空的。</source>
        <translation>Файл пуст.</translation>
    </message>
    <message>
        <source>%1
未加载：%2</source>
        <translation>%1
Не загружен: %2</translation>
    </message>
    <message>
        <source>%1
大小：%2 字节
格式：%3
校验值：%4</source>
        <translation>%1
Размер: %2 байт
Формат: %3
Контрольное значение: %4</translation>
    </message>
    <message>
        <source>二进制</source>
        <translation>двоичный</translation>
    </message>
    <message>
        <source>这是ELF文件，不是固件映像。请用 objcopy -O binary 生成二进制文件，或用 objcopy -O ihex 生成HEX文件。</source>
        <translation>Это файл ELF, а не образ прошивки. Сделайте двоичный файл командой objcopy -O binary или файл HEX командой objcopy -O ihex.</translation>
    </message>
    <message>
        <source>第%1行不是有效的记录，或其数据与前面的数据重叠。</source>
        <translation>Строка %1 не является правильной записью, или её данные перекрывают предыдущие.</translation>
    </message>
    <message>
        <source>文件没有数据或没有结束记录，可能不完整。</source>
        <translation>В файле нет данных или нет завершающей записи: возможно, он неполон.</translation>
    </message>
    <message>
        <source>%1，起始地址 %2</source>
        <translation>%1, начальный адрес %2</translation>
    </message>
    <message>
        <source>HEX 与 S-record 文件</source>
        <translation>Файлы HEX и S-record</translation>
    </message>
    <message>
        <source>所有文件</source>
        <translation>Все файлы</translation>
    </message>
    <message>
        <source>基地址命令</source>
        <translation>команду базового адреса</translation>
    </message>
    <message>
        <source>版本命令</source>
        <translation>команду версии</translation>
    </message>
    <message>
        <source>第%1个扇区（共%2个）的擦除命令</source>
        <translation>команду стирания сектора %1 из %2</translation>
    </message>
    <message>
        <source>第%1个数据包（共%2个）</source>
        <translation>пакет данных %1 из %2</translation>
    </message>
    <message>
        <source>最后一个命令</source>
        <translation>последнюю команду</translation>
    </message>
    <message>
        <source>升级已被用户停止。</source>
        <translation>Обновление остановлено пользователем.</translation>
    </message>
    <message>
        <source>串口已关闭：设备被拔出了吗？</source>
        <translation>Порт закрылся: устройство отключено?</translation>
    </message>
    <message>
        <source>串口报告错误：%1</source>
        <translation>Порт сообщил об ошибке: %1</translation>
    </message>
    <message>
        <source>映像从0x%1开始，但设备的基地址是0x%2。</source>
        <translation>Образ начинается с 0x%1, но базовый адрес устройства 0x%2.</translation>
    </message>
    <message>
        <source>设备在%2毫秒内没有回应%1。</source>
        <translation>Устройство не ответило на %1 за %2 мс.</translation>
    </message>
    <message>
        <source>其间忽略的意外回复：%1个。</source>
        <translation>Пропущено неожиданных ответов за это время: %1.</translation>
    </message>
    <message>
        <source>设备发送的是别的数据：它是否仍在运行应用程序，或者波特率不同？</source>
        <translation>Устройство присылает что-то другое: может быть, на нём ещё работает приложение или задана другая скорость передачи?</translation>
    </message>
    <message>
        <source>“%1”不是有效的波特率。</source>
        <translation>«%1» — недопустимая скорость передачи.</translation>
    </message>
    <message>
        <source>没有选择串口。</source>
        <translation>Порт не выбран.</translation>
    </message>
    <message>
        <source>该串口不存在。</source>
        <translation>Такого порта нет.</translation>
    </message>
    <message>
        <source>这是一个文件，不是串口。</source>
        <translation>Это файл, а не последовательный порт.</translation>
    </message>
    <message>
        <source>该串口正被另一个程序使用：请先在那里关闭它。</source>
        <translation>Порт занят другой программой: сначала закройте его там.</translation>
    </message>
    <message>
        <source>没有打开该串口的权限：它属于“%1”组。请把您的用户加入该组，然后重新登录。</source>
        <translation>Нет прав на открытие порта: он принадлежит группе «%1». Добавьте пользователя в эту группу и войдите в систему заново.</translation>
    </message>
    <message>
        <source>没有打开该串口的权限：只有其所有者“%1”可以打开它。</source>
        <translation>Нет прав на открытие порта: открыть его может только владелец «%1».</translation>
    </message>
    <message>
        <source>升级正在进行。</source>
        <translation>Идёт обновление.</translation>
    </message>
    <message>
        <source>关闭窗口会停止升级，设备上的固件只写入了一部分。</source>
        <translation>Закрытие окна остановит его, и прошивка устройства останется записанной лишь частично.</translation>
    </message>
    <message>
        <source>停止并关闭</source>
        <translation>Остановить и закрыть</translation>
    </message>
    <message>
        <source>继续升级</source>
        <translation>Продолжить обновление</translation>
    </message>
</context>
</TS>
