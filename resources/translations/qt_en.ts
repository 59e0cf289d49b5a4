<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>XSerialPortWidget</name>
    <message>
        <source>开始升级</source>
        <translation>Start Upgrade</translation>
    </message>
    <message>
        <source>加载文件</source>
        <translation>Load File</translation>
    </message>
    <message>
        <source>打开串口</source>
        <translation>Open Port</translation>
    </message>
    <message>
        <source>串口号</source>
        <translation>Port Number</translation>
    </message>
    <message>
        <source>数据位</source>
        <translation>Data Bits</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Stop Bits</translation>
    </message>
    <message>
        <source>无校验</source>
        <translation>No Parity</translation>
    </message>
    <message>
        <source>奇校验</source>
        <translation>Odd Parity</translation>
    </message>
    <message>
        <source>偶校验</source>
        <translation>Even Parity</translation>
    </message>
    <message>
        <source>校验位</source>
        <translation>Parity Bit</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud Rate</translation>
    </message>
    <message>
        <source>单包长度</source>
        <translation>Packet Length</translation>
    </message>
    <message>
        <source>512字节</source>
        <translation>512 Bytes</translation>
    </message>
    <message>
        <source>64字节</source>
        <translation>64 Bytes</translation>
    </message>
    <message>
        <source>擦除</source>
        <translation>Erase</translation>
    </message>
    <message>
        <source>写入</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>关闭串口</source>
        <translation>Close Port</translation>
    </message>
    <message>
        <source>打开串口失败！</source>
        <translation>Failed to open port!</translation>
    </message>
    <message>
        <source>提示</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>文档</source>
        <translation>Document</translation>
    </message>
    <message>
        <source>选择烧录文件</source>
        <translation>Select Firmware File</translation>
    </message>
    <message>
        <source>没有选择固件</source>
        <translation>No firmware selected</translation>
    </message>
    <message>
        <source>升级成功了</source>
        <translation>Upgrade Successful</translation>
    </message>
    <message>
        <source>升级失败</source>
        <translation>Upgrade Failed</translation>
    </message>
    <message>
        <source>停止升级</source>
        <translation>Stop Upgrade</translation>
    </message>
    <message>
        <source>您还没有打开串口！</source>
        <translation>You haven't opened the port yet!</translation>
    </message>
    <message>
        <source>您还没有选择升级文件！</source>
        <translation>You have not selected an upgrade file!</translation>
    </message>
    <message>
        <source>关闭烧录</source>
        <translation>Disable Burn</translation>
    </message>
    <message>
        <source>十六进制没输够</source>
        <translation>Not enough hexadecimal input</translation>
    </message>
    <message>
        <source>定时不能等于0</source>
        <translation>Interval cannot be 0</translation>
    </message>
    <message>
        <source>帮助</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>您还没有选择烧录文件</source>
        <translation>No burn file selected</translation>
    </message>
    <message>
        <source>您还没有选择烧录文件！</source>
        <translation>No burn file selected!</translation>
    </message>
    <message>
        <source>打开烧录</source>
        <translation>Enable Burn</translation>
    </message>
    <message>
        <source>打开烧录后，复位芯片即可自动烧录</source>
        <translation>After enabling programming, reset the chip to auto start</translation>
    </message>
    <message>
        <source>测试文字</source>
        <translation>Test Text</translation>
    </message>
    <message>
        <source>请先关闭定时发送数据！</source>
        <translation>Please disable timed sending first!</translation>
    </message>
    <message>
        <source>请先取消自动打开烧录功能</source>
        <translation>Please disable the auto-burn feature first</translation>
    </message>
    <message>
        <source>请输入0x1000（4K）为单位的地址</source>
        <translation>Please enter an address in multiples of 0x1000 (4K)</translation>
    </message>
    <message>
        <source>调试工具</source>
        <translation>Debug Tool</translation>
    </message>
    <message>
        <source>选择自动打开后如果文件变化会自动触发打开烧录按钮</source>
        <translation>When auto-open is enabled, file changes will trigger the burn button</translation>
    </message>
    <message>
        <source>固件文件无效：不是普通文件，或大小达到16 MiB！</source>
        <translation>Invalid firmware file: not a regular file, or 16 MiB or larger!</translation>
    </message>
    <message>
        <source>它是一个目录。</source>
        <translation>It is a directory.</translation>
    </message>
    <message>
        <source>它不是普通文件（管道、设备或套接字）。</source>
        <translation>It is not a regular file (a pipe, a device or a socket).</translation>
    </message>
    <message>
        <source>文件大小达到16 MiB。</source>
        <translation>It is 16 MiB or larger.</translation>
    </message>
    <message>
        <source>文件不存在。</source>
        <translation>The file does not exist.</translation>
    </message>
    <message>
        <source>没有读取该文件的权限。</source>
        <translation>There is no permission to read the file.</translation>
    </message>
    <message>
        <source>无法读取该文件。</source>
        <translation>The file cannot be read.</translation>
    </message>
    <message>
        <source>文件是空的。</source>
        <translation>The file is empty.</translation>
    </message>
    <message>
        <source>%1
未加载：%2</source>
        <translation>%1
Not loaded: %2</translation>
    </message>
    <message>
        <source>%1
大小：%2 字节
格式：%3
校验值：%4</source>
        <translation>%1
Size: %2 bytes
Format: %3
Check value: %4</translation>
    </message>
    <message>
        <source>二进制</source>
        <translation>binary</translation>
    </message>
    <message>
        <source>这是ELF文件，不是固件映像。请用 objcopy -O binary 生成二进制文件，或用 objcopy -O ihex 生成HEX文件。</source>
        <translation>This is an ELF file, not a firmware image. Make a binary file with objcopy -O binary or a HEX file with objcopy -O ihex.</translation>
    </message>
    <message>
        <source>第%1行不是有效的记录，或其数据与前面的数据重叠。</source>
        <translation>Line %1 is not a valid record, or its data overlaps earlier data.</translation>
    </message>
    <message>
        <source>文件没有数据或没有结束记录，可能不完整。</source>
        <translation>The file holds no data or has no end record; it may be incomplete.</translation>
    </message>
    <message>
        <source>%1，起始地址 %2</source>
        <translation>%1, start address %2</translation>
    </message>
    <message>
        <source>HEX 与 S-record 文件</source>
        <translation>HEX and S-record files</translation>
    </message>
    <message>
        <source>所有文件</source>
        <translation>All files</translation>
    </message>
    <message>
        <source>基地址命令</source>
        <translation>the base-address command</translation>
    </message>
    <message>
        <source>版本命令</source>
        <translation>the version command</translation>
    </message>
    <message>
        <source>第%1个扇区（共%2个）的擦除命令</source>
        <translation>the erase command for sector %1 of %2</translation>
    </message>
    <message>
        <source>第%1个数据包（共%2个）</source>
        <translation>data packet %1 of %2</translation>
    </message>
    <message>
        <source>最后一个命令</source>
        <translation>the last command</translation>
    </message>
    <message>
        <source>升级已被用户停止。</source>
        <translation>The upgrade was stopped by the user.</translation>
    </message>
    <message>
        <source>串口已关闭：设备被拔出了吗？</source>
        <translation>The port closed: device unplugged?</translation>
    </message>
    <message>
        <source>串口报告错误：%1</source>
        <translation>The port reported an error: %1</translation>
    </message>
    <message>
        <source>映像从0x%1开始，但设备的基地址是0x%2。</source>
        <translation>The image starts at 0x%1 but the device's base address is 0x%2.</translation>
    </message>
    <message>
        <source>设备在%2毫秒内没有回应%1。</source>
        <translation>The device did not answer %1 within %2 ms.</translation>
    </message>
    <message>
        <source>其间忽略的意外回复：%1个。</source>
        <translation>Unexpected replies ignored meanwhile: %1.</translation>
    </message>
    <message>
        <source>设备发送的是别的数据：它是否仍在运行应用程序，或者波特率不同？</source>
        <translation>The device sends something else: is it still running its application, or set to another baud rate?</translation>
    </message>
    <message>
        <source>“%1”不是有效的波特率。</source>
        <translation>'%1' is not a valid baud rate.</translation>
    </message>
    <message>
        <source>没有选择串口。</source>
        <translation>No port is chosen.</translation>
    </message>
    <message>
        <source>该串口不存在。</source>
        <translation>The port does not exist.</translation>
    </message>
    <message>
        <source>这是一个文件，不是串口。</source>
        <translation>This is a file, not a serial port.</translation>
    </message>
    <message>
        <source>该串口正被另一个程序使用：请先在那里关闭它。</source>
        <translation>The port is in use by another program: close it there first.</translation>
    </message>
    <message>
        <source>没有打开该串口的权限：它属于“%1”组。请把您的用户加入该组，然后重新登录。</source>
        <translation>You may not open the port: it belongs to the group '%1'. Add your user to that group and log in again.</translation>
    </message>
    <message>
        <source>没有打开该串口的权限：只有其所有者“%1”可以打开它。</source>
        <translation>You may not open the port: only its owner '%1' may open it.</translation>
    </message>
    <message>
        <source>升级正在进行。</source>
        <translation>An upgrade is running.</translation>
    </message>
    <message>
        <source>关闭窗口会停止升级，设备上的固件只写入了一部分。</source>
        <translation>Closing the window stops it and leaves the device's firmware only partly written.</translation>
    </message>
    <message>
        <source>停止并关闭</source>
        <translation>Stop and Close</translation>
    </message>
    <message>
        <source>继续升级</source>
        <translation>Keep Upgrading</translation>
    </message>
</context>
</TS>
